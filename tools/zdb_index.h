// The index commands of zdb:
//
//   zdb index create INDEX --db PATH --key FIELD[,FIELD...] [--ignore-case] [--ignore-spaces]
//                    [--chinese-order 0|1|2] [--node-size N]
//       makes a new index file for the database and fills it from the records
//   zdb index dump INDEX --db PATH [--json]
//       lists the entries in key order: row (from 1) and the key part texts
//
// and the index part of `zdb check PATH --index INDEX...`. Exit codes as zdb_session.h says.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

// argv[0] is "index".
int runIndexCommand(int argc, char** argv);

// Verifies each index of the database at dbPath, opened with password (GBK; empty for none, never
// "?", since the caller has already asked): entry order with ties by record number,
// separator keys, every node reachable once or on the free list, node count and file length, and
// one entry per record. Writes one line per problem (or a JSON array) to out; 0 when every index
// is sound.
int checkIndexes(const std::string& dbPath, const std::string& password,
                 const std::vector<std::string>& indexes, std::ostream& out, bool json);
