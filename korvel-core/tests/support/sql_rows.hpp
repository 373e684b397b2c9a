#pragma once
// Reads a database behind the code's back, so tests can check what was
// really stored rather than what memory says.

#include <filesystem>
#include <string>
#include <vector>

namespace korvel_test {

// Every row of the query, its columns joined by '|', NULL shown as "NULL".
std::vector<std::string> sql_rows(const std::filesystem::path& db, const std::string& sql);
// Runs statements; fails the test when they fail.
void sql_exec(const std::filesystem::path& db, const std::string& sql);

}  // namespace korvel_test
