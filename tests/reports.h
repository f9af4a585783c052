// Records what the diagnostic hook receives during a test: install one
// ReportLog for a scope, read its entries, and the hook is cleared again at
// the end of the scope.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kesp.h"

struct Report {
    uint32_t reason;
    uint32_t argument;
    std::string function;
    const void *object;
    uint64_t args[5];
};

class ReportLog {
public:
    ReportLog() { kesp_set_diagnostic_hook(&ReportLog::record, this); }
    ~ReportLog() { kesp_set_diagnostic_hook(nullptr, nullptr); }
    ReportLog(const ReportLog &) = delete;
    ReportLog &operator=(const ReportLog &) = delete;

    std::vector<Report> entries;

private:
    static int record(void *ctx, const kesp_diagnostic *d)
    {
        Report r{d->reason, d->argument, d->function, d->object, {}};
        for (int i = 0; i < 5; ++i)
            r.args[i] = d->args[i];
        static_cast<ReportLog *>(ctx)->entries.push_back(r);
        return 0;
    }
};
