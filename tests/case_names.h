// GoogleTest names for the rows of a table of cases that carry a `name`: the
// row's own text, with each character a test name may not hold made '_'.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

struct CaseName {
    template <class Case> std::string operator()(const testing::TestParamInfo<Case> &info) const
    {
        std::string name = info.param.name;
        for (char &c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    }
};
