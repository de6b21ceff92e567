// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The window side of the two binding kinds: the data source ("数据源") with its navigator strip,
// and the database provider ("数据库提供者"), a non-visual component. Their logic lives in
// binding/; these classes give it a place in a window.
#pragma once

#include <memory>

#include "binding/data_source_component.h"
#include "binding/database_provider.h"
#include "component/component.h"

namespace app {

class NavigatorBar;

class DataSourceFace : public Component, public binding::DataSourceHost {
  public:
    // Fails (nullptr) when the property block is refused.
    static std::unique_ptr<Component> Create(const CreateContext& context);
    explicit DataSourceFace(const CreateContext& context);
    ~DataSourceFace() override;

    binding::DataSourceComponent* component() const { return component_.get(); }
    NavigatorBar* bar() const { return bar_; }

    QWidget* focusTarget() const override;
    bool readProperty(int index, Value* value) const override;
    bool writeProperty(int index, const Value& value) override;
    void onBinding(const std::string* name) override;
    // A provider whose file is open for reading only makes the source read-only, and the grids
    // showing it say so when the user tries to change a cell.
    void onAllCreated() override;
    void onWindowClosing() override;
    binding::DataSource* dataSource() override;
    binding::DataSourceComponent* dataSourceComponent() override { return component_.get(); }

    // binding::DataSourceHost
    void ShowMessage(const std::string& text) override;
    void RaiseEvent(int index) override;
    void NavigatorStateChanged(bool appendEnabled, bool deleteEnabled) override;

  private:
    NavigatorBar* bar_ = nullptr;
    std::unique_ptr<binding::DataSourceComponent> component_;
};

class ProviderFace : public Component {
  public:
    static std::unique_ptr<Component> Create(const CreateContext& context);
    ProviderFace(const CreateContext& context, std::unique_ptr<binding::DatabaseProvider> provider);
    ~ProviderFace() override;

    binding::DatabaseProvider* databaseProvider() const { return provider_.get(); }

    bool isVisual() const override { return false; }
    bool canTakeFocus() const override { return false; }
    bool readProperty(int index, Value* value) const override;
    bool writeProperty(int index, const Value& value) override;
    void onBinding(const std::string* name) override;
    binding::Provider* provider() override { return provider_.get(); }

    // Looks at the file once: when another process changed it (its size, modification time or
    // record count differ from the last look), the data sources shown from it read it again.
    // Runs by itself twice a second while the window is open; a look that meets the count's lock
    // taken by another process waits for nothing and is made again at the next tick.
    void checkForOutsideChange();

  private:
    struct FileStamp {
        int64_t size = -1;
        int64_t modified = -1;  // nanoseconds
        int records = -1;
        bool busy = false;  // the count's lock was taken: no look this time
        bool operator==(const FileStamp&) const = default;
    };
    FileStamp stamp() const;
    // After the connection to the register's folder was lost: opens the register again once the
    // folder answers (the open recovers what an interrupted operation left), and the data sources
    // read it anew. True when it is open again.
    bool reopenAfterLostConnection();

    std::unique_ptr<binding::DatabaseProvider> provider_;
    FileStamp seen_;
    std::string folder_;      // where the register lives (UTF-8), kept while it is not open
    long lostSeen_ = 0;       // the serial of the last lost connection looked at
    bool lost_ = false;       // the connection was lost and the register is not open again yet
    int64_t nextReopen_ = 0;  // when to try again (ms since the epoch of a steady clock)
};

void registerBindingKinds();

}  // namespace app
