// The record of one-off migrations already done on this instance, ~/.vandu/config-migrations.json:
// {"completed": [ids…]}. Several writers add their ids to it (the configuration migrations, the
// Projects switch, the single-sign-on back-fill), and each keeps the ids of the others.
#pragma once

#include <set>
#include <string>

namespace vandu::openclaw {

using CompletedMigrations = std::set<std::string>;

// The ids recorded under `home`. A missing, unreadable or undecodable file (a "completed" that is
// not a list of texts included) gives the empty set; other members are ignored.
CompletedMigrations loadCompletedMigrations(const std::string& home);

// Rewrites the record with every id of `completed`, sorted, as {"completed": […]} indented by two
// spaces without a final line break; ~/.vandu is made 0755 when missing, the file keeps its mode
// (0644 when new) and is replaced whole. Errors are ignored: unrecorded work simply runs again.
void saveCompletedMigrations(const std::string& home, const CompletedMigrations& completed);

}  // namespace vandu::openclaw
