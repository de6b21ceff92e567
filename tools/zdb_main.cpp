// zdb: the command-line tool for the register's database files. See tools/zdb_commands.h.
#include "tools/zdb_commands.h"

#ifdef ZDB_HAVE_INDEX
#include "tools/zdb_index.h"
#endif

int main(int argc, char** argv) {
#ifdef ZDB_HAVE_INDEX
    return tools::runZdb(argc, argv, runIndexCommand, checkIndexes);
#else
    return tools::runZdb(argc, argv, nullptr, nullptr);
#endif
}
