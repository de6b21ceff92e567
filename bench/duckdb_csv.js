// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors
// The DuckDB side of vs_sqlite.py, one whole process a command, with DuckDB's default settings
// (its threads: every core it sees):
//     node bench/duckdb_csv.js threads                 prints the threads DuckDB uses
//     node bench/duckdb_csv.js import DB.duckdb FILE.csv  the employee rows into a new table t
//     node bench/duckdb_csv.js export DB.duckdb OUT.csv   table t as CSV with a header row
// Finds @duckdb/node-api through NODE_PATH (vs_sqlite.py --duckdb-modules DIR sets it).
'use strict';
const { DuckDBInstance } = require('@duckdb/node-api');

function literal(text) {
    return "'" + text.replace(/'/g, "''") + "'";
}

async function main() {
    const [what, db, file] = process.argv.slice(2);
    const instance = await DuckDBInstance.create(what === 'threads' ? ':memory:' : db);
    const c = await instance.connect();
    if (what === 'threads') {
        const r = await c.runAndReadAll("select current_setting('threads')");
        console.log(String(r.getRows()[0][0]));
    } else if (what === 'import') {
        await c.run('create table t(姓名 varchar, 性别 varchar, 年龄 integer, 出生日期 date)');
        await c.run('insert into t select * from read_csv(' + literal(file) +
                    ", header = false, columns = {'姓名': 'VARCHAR', '性别': 'VARCHAR', " +
                    "'年龄': 'INTEGER', '出生日期': 'DATE'})");
    } else if (what === 'export') {
        await c.run('copy t to ' + literal(file) + ' (format csv, header true)');
    } else {
        throw new Error('duckdb_csv.js threads | import DB CSV | export DB OUT');
    }
    c.closeSync();
    instance.closeSync();
}

main().catch((e) => {
    console.error(String(e && e.message ? e.message : e));
    process.exit(1);
});
