// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// An addition in the start window while another process reads the employee file: the reader
// holds the lock of the record slot the addition needs, and lets go only once the addition is
// seen waiting for it (it then holds the count lock). The record must arrive whole.
#include <QTest>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "application/app_fixture.h"
#include "conversions/conversions.h"
#include "engine/data_format.h"
#include "engine/database.h"

using namespace app;
using namespace apptest;

namespace {

const uint32_t kEdits[4] = {entry::kEdit1, entry::kEdit2, entry::kEdit3, entry::kEdit4};

// True when another open of the file holds a write lock on the count byte.
bool countLockedByOther(int fd) {
    struct flock fl = {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = engine::format::kOffRecordCount;
    fl.l_len = 1;
    return fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

// The reader process: holds `row`'s lock, says so through `ready`, and releases it when the
// count byte is taken by someone else (the waiting append) or after about 10 s.
[[noreturn]] void holdRow(const std::string& path, int row, int ready) {
    engine::Database db;
    engine::OpenOptions options;
    options.path = path;
    options.readOnly = true;
    char ok = db.open(options) == 0 && db.lockRecord(row) == 0 ? 1 : 0;
    if (write(ready, &ok, 1) != 1 || !ok) _exit(1);
    int fd = open(path.c_str(), O_RDONLY);
    for (int i = 0; i < 2000 && !countLockedByOther(fd); ++i)
        usleep(5000);
    _exit(db.unlockRecord(row) == 0 ? 0 : 2);
}

}  // namespace

class AddBesideReaderTest : public AppTest, public testing::WithParamInterface<int> {};

TEST_P(AddBesideReaderTest, TheAdditionWaitsForTheReaderAndStoresTheWholeRecord) {
    const int before = GetParam();  // records already in the file
    prepare();
    ASSERT_TRUE(app->LoadWindow(kEntryWindowId, std::nullopt, false));
    auto add = [&](const char* name) {
        const QString texts[4] = {QString::fromUtf8(name), QString::fromUtf8("男"), "30",
                                  "1990-1-2"};
        for (int k = 0; k < 4; ++k)
            edit(kEntryWindowId, kEdits[k])->setText(texts[k]);
        QTest::mouseClick(button(kEntryWindowId, entry::kButton1), Qt::LeftButton);
    };
    for (int i = 0; i < before; ++i)
        add("张三");

    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const std::string path = dir + "/\xe5\x91\x98\xe5\xb7\xa5\xe8\xa1\xa8.zdb";  // 员工表.zdb
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) holdRow(path, before, pipeFds[1]);
    char ok = 0;
    ASSERT_EQ(read(pipeFds[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1) << "the reader could not lock the row";
    close(pipeFds[0]);
    close(pipeFds[1]);

    add("李四");
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader could not unlock";

    auto rows = records();
    ASSERT_EQ(rows.size(), size_t(before + 1));
    const auto& r = rows.back();
    EXPECT_EQ(r.name, "\xc0\xee\xcb\xc4");  // 李四
    EXPECT_EQ(r.gender, "\xc4\xd0");        // 男
    EXPECT_EQ(r.age, 30);
    EXPECT_EQ(r.birth, static_cast<double>(binding::DaysFromCivil(1990, 1, 2)));
    for (uint32_t id : kEdits)
        EXPECT_TRUE(edit(kEntryWindowId, id)->text().isEmpty());
}

// The first record (the file is empty, so a lost append would also lose the typed texts) and a
// later one.
INSTANTIATE_TEST_SUITE_P(Rows, AddBesideReaderTest, testing::Values(0, 1));
