// Times the JSON writer on 100,000 records of 20 fields written as indented JSON, in the same run
// an in-memory writer (the whole tree built, then dumped) and the floor (writing the same bytes),
// and saves the document so that json_bench.sh can time `jq -S .` re-indenting the same text.
//
// Usage: bench_json OUTPUT_FILE [RUNS]
// Prints "records=N fields=20 bytes=B seconds=S" with the best of RUNS runs (default 3); each
// run encodes the whole list into one string and writes it to OUTPUT_FILE. Two more lines give the
// in-memory writer's and the floor's best times.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"

namespace bench {

struct Row {
  std::string id;
  std::string name;
  std::string status;
  std::string owner;
  std::string description;
  std::string domain;
  std::string createdAt;
  std::string updatedAt;
  std::int64_t webPort = 0;
  std::int64_t cpuCores = 0;
  std::int64_t memoryMb = 0;
  std::int64_t diskGb = 0;
  std::int64_t linesOfCode = 0;
  double cpuUsage = 0;
  double memoryUsage = 0;
  double diskUsage = 0;
  std::optional<std::int64_t> messagesToday;
  bool isAdmin = false;
  std::vector<std::string> channels;
  std::string note;
};
VANDU_JSON_RECORD(Row,
                  field(&Row::id, "id"),
                  field(&Row::name, "name"),
                  field(&Row::status, "status"),
                  field(&Row::owner, "owner"),
                  field(&Row::description, "description"),
                  field(&Row::domain, "domain"),
                  field(&Row::createdAt, "created_at"),
                  field(&Row::updatedAt, "updated_at"),
                  field(&Row::webPort, "web_port"),
                  field(&Row::cpuCores, "cpu_cores"),
                  field(&Row::memoryMb, "memory_mb"),
                  field(&Row::diskGb, "disk_gb"),
                  field(&Row::linesOfCode, "lines_of_code"),
                  field(&Row::cpuUsage, "cpu_usage"),
                  field(&Row::memoryUsage, "memory_usage"),
                  field(&Row::diskUsage, "disk_usage"),
                  field(&Row::messagesToday, "messages_today"),
                  field(&Row::isAdmin, "is_admin"),
                  field(&Row::channels, "connected_channels"),
                  field(&Row::note, "note", omitEmpty));
VANDU_JSON_CODEC(Row)

std::vector<Row> makeRows(int n) {
  std::vector<Row> rows(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    Row& r = rows[static_cast<std::size_t>(i)];
    r.id = fmt::format("{:08x}-1c2d-4e5f-8a9b-{:012x}", i * 2654435761u, i * 40503u);
    r.name = fmt::format("agent-{}", i);
    r.status = i % 7 == 0 ? "stopped" : "running";
    r.owner = fmt::format("user{}@example.org", i % 997);
    r.description = "Agent for <team> & friends — \"quoted\" text";
    r.domain = fmt::format("agent-{}.instances.example", i);
    r.createdAt = "2025-03-14T09:26:53.589793Z";
    r.updatedAt = "2025-06-01T12:00:00Z";
    r.webPort = i % 2 ? 3000 : 3080;
    r.cpuCores = 2 + i % 4;
    r.memoryMb = 4096;
    r.diskGb = 80;
    r.linesOfCode = 1000 + i * 7;
    r.cpuUsage = (i % 1000) / 10.0;
    r.memoryUsage = 33.333333333333336 + i % 5;
    r.diskUsage = 1e-7 * i;
    if (i % 3) r.messagesToday = i % 50;
    r.isAdmin = i % 11 == 0;
    r.channels = {"telegram", "web"};
    if (i % 4 == 0) r.note = "first of four";
  }
  return rows;
}

}  // namespace bench

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_json OUTPUT_FILE [RUNS]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const int records = 100000;
  const auto rows = bench::makeRows(records);
  double best = 1e9;
  std::size_t bytes = 0;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    std::string text = vandu::base::toJSONText(rows, {.indent = true});
    text.push_back('\n');
    std::FILE* f = std::fopen(argv[1], "wb");
    if (!f) {
      std::perror(argv[1]);
      return 1;
    }
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
    bytes = text.size();
  }
  std::printf("records=%d fields=20 bytes=%zu seconds=%.4f\n", records, bytes, best);

  // In the same run, what a program would otherwise do: build the whole document as an in-memory
  // tree and dump it indented; and the floor: writing the same bytes alone.
  double inMemory = 1e9, floor = 1e9;
  const std::string written = [&] {
    std::string t = vandu::base::toJSONText(rows, {.indent = true});
    t.push_back('\n');
    return t;
  }();
  for (int run = 0; run < runs; ++run) {
    auto start = std::chrono::steady_clock::now();
    nlohmann::ordered_json tree = nlohmann::ordered_json::array();
    for (const auto& r : rows) tree.push_back(vandu::base::toJSON(r));
    std::string text = tree.dump(2);
    text.push_back('\n');
    std::FILE* f = std::fopen(argv[1], "wb");
    if (!f) return 1;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    inMemory = std::min(inMemory, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

    start = std::chrono::steady_clock::now();
    f = std::fopen(argv[1], "wb");
    if (!f) return 1;
    std::fwrite(written.data(), 1, written.size(), f);
    std::fclose(f);
    floor = std::min(floor, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("in-memory tree then dump(2): %.4f s\n", inMemory);
  std::printf("floor (write the same bytes): %.4f s\n", floor);
  return 0;
}
