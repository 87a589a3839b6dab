#pragma once
// Names each case of a parameterised test after its `what` text, so test lists read well.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

struct CaseName {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
        std::string name;
        for (const char* p = info.param.what; *p; ++p) {
            const auto c = static_cast<unsigned char>(*p);
            name += std::isalnum(c) ? static_cast<char>(c) : '_';
        }
        return std::to_string(info.index) + "_" + name;
    }
};
