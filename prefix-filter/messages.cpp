#include "messages.h"

#include <cstdio>
#include <cstring>

namespace netfilter {
namespace {

const char* name = "prefix-filter";

std::string& reading() {
    static std::string what = "the command line";
    return what;
}

}  // namespace

void setProgramName(const char* argv0) {
    if (argv0 == nullptr || *argv0 == '\0') return;
    const char* slash = std::strrchr(argv0, '/');
    name = slash ? slash + 1 : argv0;
    if (*name == '\0') name = "prefix-filter";
}

const char* programName() { return name; }

void complain(std::string_view text) {
    std::fprintf(stderr, "%s: %.*s\n", name, static_cast<int>(text.size()), text.data());
}

void nowReading(std::string_view what) {
    // The name is kept before it is needed: the message of running out of
    // memory must not have to allocate.
    reading().assign(what.data(), what.size());
}

const std::string& whatIsRead() { return reading(); }

}  // namespace netfilter
