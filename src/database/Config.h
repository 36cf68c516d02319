#pragma once
// Reading the back-end's connection file mysql.txt.
//
// The file holds "key=value" lines. Every copy found at the four places is
// read into one map, so a later line or place overrides an earlier one.
#include <map>
#include <string>
#include <vector>

// Key and value are byte strings taken from the file unchanged. std::string
// compares through char_traits<char>, which orders bytes as unsigned char and
// sorts a prefix before the longer key.
using settings_t = std::map<std::string, std::string>;

// The value of key, or the empty value when no file set it.
std::string SettingValue(const settings_t& settings, const std::string& key);

// Adds every entry line of the file at path to settings, in file order,
// replacing earlier values. A file that cannot be opened adds nothing.
void ReadConfigFile(const char* path, settings_t& settings);

// The places of the connection file in reading order; the last one, under
// HOME, is present only while HOME is set.
std::vector<std::string> ConfigPlaces();

// Runs ReadConfigFile on each place in order, all into settings.
void ReadConfigFiles(const std::vector<std::string>& places, settings_t& settings);

// Reads all places of ConfigPlaces() into settings.
void ReadConfig(settings_t& settings);
