// Records what the diagnostic hook receives during a test: install one
// ReportLog for a scope, read its entries, and the suite's own hook is back
// at the end of the scope.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kesp.h"

// The hook the suite runs with outside a ReportLog: none, or in the checked
// build the one that lets tests that damage memory on purpose go on
// (checked_support.cpp).
void install_suite_hook();

struct Report {
    uint32_t reason;
    uint32_t argument;
    std::string function;
    const void *object;
    uint64_t args[5];
    int32_t check;
};

class ReportLog {
public:
    // `answer` is what the hook returns: in the checked build, non-zero lets
    // a call that met a broken invariant go on.
    explicit ReportLog(int answer = 0) : answer_(answer) { kesp_set_diagnostic_hook(&ReportLog::record, this); }
    ~ReportLog() { install_suite_hook(); }
    ReportLog(const ReportLog &) = delete;
    ReportLog &operator=(const ReportLog &) = delete;

    std::vector<Report> entries;

private:
    static int record(void *ctx, const kesp_diagnostic *d)
    {
        Report r{d->reason, d->argument, d->function, d->object, {}, d->check};
        for (int i = 0; i < 5; ++i)
            r.args[i] = d->args[i];
        ReportLog *log = static_cast<ReportLog *>(ctx);
        log->entries.push_back(r);
        return log->answer_;
    }

    int answer_;
};
