// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Shared pieces of the application tests: one QApplication for the process, a fresh program
// directory per test, a message box stand-in that answers at once, and condition waits.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "application/application.h"
#include "application/templates.h"
#include "application/window.h"

namespace apptest {

struct ShownBox {
    std::string text, caption;
    uint32_t style;
};

class RecordingPresenter : public app::MessageBoxPresenter {
  public:
    int show(const std::string& text, const std::string& caption, uint32_t style,
             QWidget*) override {
        shown.push_back({text, caption, style});
        if (onShow) onShow();
        return answer;
    }
    std::vector<ShownBox> shown;
    int answer = 0;
    std::function<void()> onShow;
};

// Processes events until pred holds or about 10 s have passed.
bool waitFor(const std::function<bool()>& pred);

// Runs action once pred holds, checked from the event loop (so it works inside nested loops).
void when(std::function<bool()> pred, std::function<void()> action);

std::string makeTempDir();
void removeTree(const std::string& dir);

class AppTest : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Built-in templates, the data directory and the employee file, without running the loop.
    void prepare();
    app::Window* window(uint32_t id) const { return app->loadedWindow(id); }
    QLineEdit* edit(uint32_t windowId, uint32_t id) const;
    QPushButton* button(uint32_t windowId, uint32_t id) const;
    // The name of the component holding the focus in the given window, or "" (GBK).
    std::string focusedName(uint32_t windowId) const;
    // Employee records as the file holds them.
    struct Employee {
        std::string name, gender;  // GBK
        int32_t age = 0;
        double birth = 0;
    };
    std::vector<Employee> records() const;

    std::string dir;
    std::unique_ptr<app::Application> app;
    RecordingPresenter* boxes = nullptr;
};

}  // namespace apptest
