// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// A register in a shared folder whose connection breaks: the clerk is told so with the folder, the
// typed texts stay, and once the folder answers the window opens the register again by itself and
// the next addition is stored. A file system without byte-range locks is named at start-up.
#include <QTest>

#include <cerrno>
#include <chrono>
#include <thread>

#include "app_fixture.h"
#include "application/binding_faces.h"
#include "application/texts.h"
#include "engine/database.h"
#include "engine/file.h"

using namespace app;
using namespace apptest;

namespace {

const uint32_t kEdits[4] = {entry::kEdit1, entry::kEdit2, entry::kEdit3, entry::kEdit4};

class ConnectionTest : public AppTest {
  protected:
    void TearDown() override {
        engine::FaultInjection::clear();
        engine::clearLostConnection();
        AppTest::TearDown();
    }
    void type(const char* name) {
        const QString texts[4] = {QString::fromUtf8(name), "F", "30", "1990-1-2"};
        for (int k = 0; k < 4; ++k)
            edit(kEntryWindowId, kEdits[k])->setText(texts[k]);
    }
    void add() { QTest::mouseClick(button(kEntryWindowId, entry::kButton1), Qt::LeftButton); }
    ProviderFace* face() const {
        return dynamic_cast<ProviderFace*>(
            window(kEntryWindowId)->componentById(entry::kProvider1));
    }
};

TEST_F(ConnectionTest, ALostConnectionIsNamedTheTextsStayAndTheRegisterOpensAgain) {
    prepare();
    ASSERT_TRUE(app->LoadWindow(kEntryWindowId, std::nullopt, false));
    ASSERT_NE(face(), nullptr);
    size_t stored = 0;
    for (int e : {ENOTCONN, EBADFD, ESTALE, EIO, ENOLCK}) {
        SCOPED_TRACE(e);
        // Whichever step of the addition meets the broken connection.
        for (long n : {1L, 3L, 6L}) {
            SCOPED_TRACE(n);
            type("lost");
            const size_t said = boxes->shown.size();
            engine::FaultInjection::failNthWithError(n, e, "fuse.glusterfs");
            add();
            engine::FaultInjection::clear();
            if (boxes->shown.size() == said) {  // the addition got through before step n
                ++stored;
                continue;
            }
            const std::string& text = boxes->shown.back().text;
            EXPECT_EQ(text.rfind(texts::kAddFailed, 0), 0u);
            EXPECT_NE(text.find(texts::kConnectionLost), std::string::npos) << text;
            EXPECT_NE(text.find(dir), std::string::npos) << text;  // names the folder
            EXPECT_NE(text.find("fuse.glusterfs"), std::string::npos) << text;
            EXPECT_EQ(edit(kEntryWindowId, kEdits[0])->text(), "lost");
            // The folder answers again: the window's next look opens the register anew.
            face()->checkForOutsideChange();
            EXPECT_EQ(engine::lastLostConnection(), nullptr);
            type("after");
            add();
            ASSERT_EQ(boxes->shown.size(), said + 1) << boxes->shown.back().text;
            EXPECT_TRUE(edit(kEntryWindowId, kEdits[0])->text().isEmpty());
            ++stored;
        }
    }
    // Every addition that did not say it failed is in the file, whole, once.
    const std::vector<Employee> rows = records();
    size_t whole = 0;
    for (const Employee& r : rows)
        whole += (r.name == "after" || r.name == "lost") && r.gender == "F" && r.age == 30;
    EXPECT_GE(rows.size(), stored);
    EXPECT_EQ(whole, rows.size());
}

TEST_F(ConnectionTest, AFileSystemWithoutByteRangeLocksIsNamedAtStartUp) {
    app->setTemplates(builtinTemplates());
    app->setDataDirectory(dir);
    engine::FaultInjection::failLocksWith(EOPNOTSUPP);
    EXPECT_NE(app->prepareEmployeeFile(), 0);
    engine::FaultInjection::clear();
    ASSERT_EQ(boxes->shown.size(), 1u);
    const std::string& text = boxes->shown[0].text;
    EXPECT_EQ(boxes->shown[0].caption, texts::kCaptionError);
    EXPECT_NE(text.find(texts::kNoLocksHead), std::string::npos) << text;
    EXPECT_NE(text.find(engine::fileSystemType(dir)), std::string::npos) << text;
}

// Another PC's writer holds the whole file for a while (an open's recovery, a rebuild): the
// program's open at start-up waits for it instead of failing at once.
TEST_F(ConnectionTest, TheOpenAtStartUpWaitsForAnotherOpenersLock) {
    prepare();  // makes the register
    const std::string path = dir + "/\xe5\x91\x98\xe5\xb7\xa5\xe8\xa1\xa8.zdb";  // 员工表.zdb
    std::unique_ptr<engine::File> other;
    ASSERT_EQ(engine::File::open(path, false, engine::ShareMode::DenyNone, &other), 0);
    ASSERT_EQ(other->lock(0, engine::Database::kWholeFile), 0);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(other->unlock(0, engine::Database::kWholeFile), 0);
    });
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(app->prepareEmployeeFile(), 0);
    const qint64 waited = clock.elapsed();
    release.join();
    EXPECT_GE(waited, 1000);
    EXPECT_TRUE(boxes->shown.empty()) << boxes->shown.front().text;
}

}  // namespace
