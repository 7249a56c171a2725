/*
 * Gives a configuration test its own temporary directory and a way from text to a parsed set:
 * @DIR@ is replaced, the result is written as main.conf and read back while stderr is captured.
 * SetUp has to succeed first, because subst and path build on dir. A loaded set belongs to the
 * caller; TearDown releases just the one left in slot.current, then removes the directory.
 */
#include "fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/log.h"
#include "platform/thread.h"

void ConfigTest::SetUp() {
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorv-config-XXXXXX";
    // mkdtemp writes the final name over the six X in place, so it needs the string's own buffer,
    // and dir can be set only afterwards.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir = templ;
    std::filesystem::create_directories(path("out"));
    std::filesystem::create_directories(path("in"));
    create_process_locks();
    log_configure(1, 1, nullptr, nullptr);
    slot.current = nullptr;
    slot.reload_requested = false;
    options = config_options{};
}

void ConfigTest::TearDown() {
    if (slot.current) {
        config_release(slot.current);
        slot.current = nullptr;
    }
    log_configure(1, 1, nullptr, nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

std::string ConfigTest::subst(const std::string &text) const {
    std::string out = text;
    for (size_t at; (at = out.find("@DIR@")) != std::string::npos;)
        out.replace(at, 5, dir);
    return out;
}

void ConfigTest::write(const std::string &name, const std::string &text) const {
    std::ofstream f(path(name), std::ios::binary | std::ios::trunc);
    f << text;
}

const char *ConfigTest::base() {
    return "domain fidonet @DIR@/out 2\n"
           "address 2:5020/999\n"
           "sysname test\n"
           "sysop tester\n"
           "location here\n"
           "nodeinfo TCP\n"
           "inbound @DIR@/in\n";
}

config_set *ConfigTest::load(const std::string &text, std::string *report) {
    write("main.conf", subst(text));
    return load_file(path("main.conf"), report);
}

config_set *ConfigTest::load_file(const std::string &file, std::string *report) {
    testing::internal::CaptureStderr();
    config_set *c = read_config(file.c_str(), options);
    std::string err = testing::internal::GetCapturedStderr();
    if (report)
        *report = err;
    return c;
}
