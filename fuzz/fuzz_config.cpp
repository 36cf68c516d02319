// Fuzz target: the connection-file reader on arbitrary file contents.
//
// The bytes are written to a scratch file and read with ReadConfigFile into
// a map that already holds an entry no file line can make. The result must
// equal what a plain model of the line rules gives, and every entry must keep
// the limits of the format: no key begins with '#' or holds '=', '\n' or a
// zero byte, no value holds '\n' or a zero byte, and key, '=' and value fit
// the 999 bytes of one piece.
#include "database/Config.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

[[noreturn]] void Fail(const char* what, const std::string& key)
{
    std::fprintf(stderr, "connection file: %s (key of %zu bytes)\n", what, key.size());
    std::abort();
}

// A file of our own, removed at exit.
const std::string& ScratchPath()
{
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        std::string name = std::string(dir && *dir ? dir : "/tmp") + "/fuzz_config.XXXXXX";
        const int fd = mkstemp(name.data());
        if (fd < 0) {
            std::perror("mkstemp");
            std::abort();
        }
        close(fd);
        static std::string removed = name;
        std::atexit([] { unlink(removed.c_str()); });
        return name;
    }();
    return path;
}

// The line rules as stated for the format: pieces of at most 999 bytes that
// end after a newline, text up to the first zero byte, one newline dropped,
// comment / empty / no '=' skipped, key before the first '=', value after it.
settings_t Model(const uint8_t* data, size_t size)
{
    settings_t out;
    size_t pos = 0;
    while (pos < size) {
        size_t end = pos;
        while (end < size && end - pos < 999) {
            if (data[end++] == '\n')
                break;
        }
        std::string text(reinterpret_cast<const char*>(data + pos), end - pos);
        pos = end;
        text = text.substr(0, text.find('\0'));
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        if (text.empty() || text[0] == '#')
            continue;
        const size_t eq = text.find('=');
        if (eq == std::string::npos)
            continue;
        out[text.substr(0, eq)] = text.substr(eq + 1);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = ScratchPath();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::abort();
    }

    // No file line makes a key that holds '='.
    const std::string sentinel = "=kept=";
    settings_t settings{{sentinel, "earlier value"}};
    ReadConfigFile(path.c_str(), settings);

    const auto kept = settings.find(sentinel);
    if (kept == settings.end() || kept->second != "earlier value")
        Fail("an entry that was in the map before is gone or changed", sentinel);
    settings.erase(kept);

    for (const auto& [key, value] : settings) {
        if (!key.empty() && key[0] == '#')
            Fail("a key begins with '#'", key);
        if (key.find_first_of(std::string("=\n\0", 3)) != std::string::npos)
            Fail("a key holds '=', a newline or a zero byte", key);
        if (value.find_first_of(std::string("\n\0", 2)) != std::string::npos)
            Fail("a value holds a newline or a zero byte", key);
        if (key.size() + 1 + value.size() > 999)
            Fail("key, '=' and value take more than 999 bytes", key);
    }
    if (settings != Model(data, size))
        Fail("the entries differ from the line rules", std::string());
    return 0;
}
