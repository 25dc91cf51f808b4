// The checks of a profile's contents, once its TOML has been read: every command, field,
// value, index and table part, each fault noted with its line. Internal to the profile
// sources (profile_file.cpp runs it).
#ifndef HIDCTL_CLI_PROFILE_CHECK_H
#define HIDCTL_CLI_PROFILE_CHECK_H

#include <string>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "profile_api.h"

namespace cli {

class ProfileChecker {
public:
    ProfileChecker(const std::string &source, bool hex) : source_(source), hex_(hex) {}

    void Error(const toml::source_region &where, const std::string &message);
    void Error(int line, const std::string &message) { errors_.push_back({line, message}); }
    // "SOURCE:LINE: message", in the file's order.
    std::vector<std::string> Errors() const;

    // [settings] (`setting`) or [read-only]: each command's records into `out`.
    void ReadSection(const toml::table &section, bool setting, std::vector<ProfileRecord> &out);
    // [tables]: the parts it names into `t`.
    void ReadTables(const toml::table &section, ProfileTables &t);

private:
    // Parses `node` for `field` (and, for a setting, for the setter's field of that name).
    bool Value(const toml::node &node, const std::string &where, const Field &field, const Field *setter,
               int64_t &value, std::string &text);
    bool Number(const toml::node &node, const std::string &where, const Field &field, const Field *setter,
                int64_t &value);
    // One record: `table` holds the index (for an indexed command) and every get output.
    bool ReadRecordTable(const Command &c, bool setting, const toml::table &table, ProfileRecord &r);
    bool ReadIndex(const Command &c, bool setting, const toml::table &table, ProfileRecord &r, std::string &where);
    void ReadIndexed(const Command &c, bool setting, const toml::node &node, std::vector<ProfileRecord> &out);
    // A table: a list of entries, each a quoted line as `hidctl table a|b dump` writes it.
    void ReadTable(const toml::node &node, const std::string &name, bool tableB, std::vector<Entry> &entries);
    void ReadBytes(const toml::node &node, const std::string &name, bool tableB, std::string &bytes);

    std::string source_;
    bool hex_;
    std::vector<std::pair<int, std::string>> errors_;
};

} // namespace cli

#endif
