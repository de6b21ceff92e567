// zdb: the command-line tool for the register's database files. See tools/zdb_commands.h.
#include <cstdio>
#include <new>

#include "tools/zdb_commands.h"

#ifdef ZDB_HAVE_INDEX
#include "tools/zdb_index.h"
#endif

int main(int argc, char** argv) {
    // A file whose header asks for more memory than there is (a record size of 2 GB, say) ends
    // with a message instead of an abort.
    try {
#ifdef ZDB_HAVE_INDEX
        return tools::runZdb(argc, argv, runIndexCommand, checkIndexes);
#else
        return tools::runZdb(argc, argv, nullptr, nullptr);
#endif
    } catch (const std::bad_alloc&) {
        std::fputs("zdb: out of memory\n", stderr);
        return tools::kExitFailed;
    }
}
