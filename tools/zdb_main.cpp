// zdb: the command-line tool for the register's database files. See tools/zdb_commands.h.
#include <cstdio>
#include <new>

#include "tools/zdb_commands.h"
#include "tools/zdb_index.h"

int main(int argc, char** argv) {
    // A file whose header asks for more memory than there is (a record size of 2 GB, say) ends
    // with a message instead of an abort.
    try {
        return tools::runZdb(argc, argv, runIndexCommand, checkIndexes);
    } catch (const std::bad_alloc&) {
        std::fputs("zdb: out of memory\n", stderr);
        return tools::kExitFailed;
    }
}
