// Shared set-up of the REST client tests: a private root and the log lines
// of the test in a file of their own.
#pragma once

#include "kx_destinations.h"
#include "kx_log_stream.h"
#include "kx_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kx_rest_test {

// Every message of levels Error, Warning and Info goes to <root>/log/test.log.
class RestTest : public ::testing::Test {
protected:
    RestTest()
    {
        KxLogStream::read_config_ = false;
        KxLogStream::global_log_level_ = KxLogLvl::InfoMask;
        KxLogStream::log_level_mask_default_loggers_.clear();
        KxLogStream::set_default_loggers(std::make_unique<KxDestination::FileLogger>(log_path()));
    }
    ~RestTest() override { KxLogStream::default_loggers_.clear(); }

    std::string log_path() const { return root_ / "log/test.log"; }

    // Everything logged so far.
    std::string log() const { return kx_test::read_quietly(log_path()); }

    // Number of occurrences of `text` in the log.
    int log_count(const std::string& text) const
    {
        const std::string all = log();
        int n = 0;
        for (auto pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + text.size())) {
            ++n;
        }
        return n;
    }

    kx_test::TempRoot root_;
};

} // namespace kx_rest_test

#include "curlapi.h"
#include "sim_server.h"

namespace kx_rest_test {

// A test against its own simulator running the listing world.
class SimTest : public RestTest {
protected:
    SimTest() : sim_(listing_world()) {}

    // Settings of a client of this simulator.
    conf settings() const
    {
        conf s;
        s.vcenter = sim_.base_url();
        s.login = SimServer::login();
        s.ca_info = sim_.ca_file();
        s.timeout = 20;
        return s;
    }

    SimServer sim_;
};

} // namespace kx_rest_test
