// What psql printed of a failed schema file's or migration's results, read to tell where the run
// stopped: the input up to its first NUL byte is the SQL, the rest the results, once as psql's log
// of that SQL writes them and once as a log of its own, and as psql's error message with a
// position. The whole input is also a SQL text meeting the checks before it is sent, and a text
// whose first part, of half its length, is asked where it may end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apps/psql.hpp"
#include "apps/sql_script.hpp"
#include "apps/sql_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\0');
  const std::string_view sql = input.substr(0, cut);
  const std::string_view rest = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  const std::string log = "********* QUERY **********\n" + std::string(sql) + "\n**************************\n\n" + std::string(rest);
  (void)vandu::apps::failedStatementAt(sql, log, "ERROR:  division by zero\n");
  (void)vandu::apps::failedStatementAt(sql, rest, rest);
  (void)vandu::apps::failedStatementAt(sql, log, "ERROR:  x\n" + std::string(rest));
  (void)vandu::apps::sqlTextRefusal(
      input, {.command = "migrate", .subject = "the migration", .tooLongAdvice = vandu::apps::splitMigrationAdvice});
  (void)vandu::apps::lastLineEndingAStatement(input, input.size() / 2);
  return 0;
}
