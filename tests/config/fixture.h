// Shared set-up of the configuration tests: a temporary directory with an
// outbound and an inbound, and a reader that captures what was reported.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "config/config.h"

class ConfigTest : public ::testing::Test {
  protected:
    std::string dir;
    // The run options every set is read with, and the slot of the set in
    // force.
    config_options options;
    config_slot slot;

    void SetUp() override;
    void TearDown() override;

    // "@DIR@" in a text becomes the temporary directory.
    std::string subst(const std::string &text) const;
    std::string path(const std::string &name) const { return dir + "/" + name; }
    void write(const std::string &name, const std::string &text) const;

    // The smallest configuration that reads: BASE_LINES lines.
    static const char *base();
    static constexpr int BASE_LINES = 7;

    // Writes main.conf and reads it; *report gets what reached the console.
    config_set *load(const std::string &text, std::string *report = nullptr);
    config_set *load_file(const std::string &file, std::string *report = nullptr);
};

// A configuration that is freed with its holder.
struct config_holder {
    config_set *c;
    explicit config_holder(config_set *set) : c(set) {}
    ~config_holder() {
        if (c)
            config_release(c);
    }
    config_set *operator->() const { return c; }
};
