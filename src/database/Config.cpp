#include "database/Config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

std::string SettingValue(const settings_t& settings, const std::string& key)
{
    const auto it = settings.find(key);
    return it == settings.end() ? std::string() : it->second;
}

void ReadConfigFile(const char* path, settings_t& settings)
{
    FILE* file = std::fopen(path, "r");
    if (!file)
        return;

    // fgets hands out pieces of at most 999 bytes; a longer line arrives as
    // several pieces, each of which is taken as a line of its own. A read
    // error (a directory gives EISDIR) ends the file like its end would.
    char buffer[1000];
    while (std::fgets(buffer, sizeof buffer, file)) {
        // The text ends at the first zero byte, whatever fgets read after it.
        std::size_t length = std::strlen(buffer);
        if (length > 0 && buffer[length - 1] == '\n')
            --length;  // only the newline; a carriage return stays in the value
        if (length == 0 || buffer[0] == '#')
            continue;
        const char* equals = static_cast<const char*>(std::memchr(buffer, '=', length));
        if (!equals)
            continue;
        const std::size_t keyLength = static_cast<std::size_t>(equals - buffer);
        settings[std::string(buffer, keyLength)] =
            std::string(equals + 1, length - keyLength - 1);
    }

    std::fclose(file);
}

std::vector<std::string> ConfigPlaces()
{
    std::vector<std::string> places = {
        "/usr/local/share/zelvik/mysql.txt",
        "/usr/share/zelvik/mysql.txt",
        "/etc/zelvik/mysql.txt",
    };
    // HOME is used as it stands: empty gives the root, a trailing '/' a double slash.
    if (const char* home = std::getenv("HOME"))
        places.push_back(std::string(home) + "/.zelvik/mysql.txt");
    return places;
}

void ReadConfigFiles(const std::vector<std::string>& places, settings_t& settings)
{
    for (const std::string& place : places)
        ReadConfigFile(place.c_str(), settings);
}

void ReadConfig(settings_t& settings)
{
    ReadConfigFiles(ConfigPlaces(), settings);
}
