// Shared by the asynchronous logger's tests: the lines of a log and its
// rotated files, and a fixture that adopts the thread manager and logs at
// notice level.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "loggerBase/CoMsg.h"
#include "test_support.h"
#include "threads/CoThreadMgr.h"

namespace {

// Every line of every file of the log, oldest file first.
std::vector<std::string> allLines(const qvtest::ScratchDir& dir, const std::string& name) {
    std::vector<std::string> files;
    for (int n = 127; n >= 1; --n) {
        std::string path = dir.file(name + ".log." + std::to_string(n));
        if (access(path.c_str(), F_OK) == 0) files.push_back(path);
    }
    files.push_back(dir.file(name + ".log"));
    std::vector<std::string> lines;
    for (const auto& f : files) {
        std::istringstream in(qvtest::ReadFile(f));
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
    }
    return lines;
}

class AsyncLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Vennic::CoThreadMgr::getInstance();
        level_ = Vennic::CoMsg::getLevel();
        Vennic::CoMsg::setLevel(Vennic::CoMsg::NOTICE);
    }
    void TearDown() override { Vennic::CoMsg::setLevel(level_); }
    int level_;
};

}  // namespace
