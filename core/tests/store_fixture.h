// A freshly opened local store in its own temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/runtime/store.h"

namespace rz::testing {

// Opens a LocalStore on a new temporary folder for each test, and on teardown lets go of the store
// before deleting that folder.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "rz-store-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so pattern holds the real folder name afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    auto opened = LocalStore::open(root_);
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    store_ = *opened;
  }
  void TearDown() override {
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::filesystem::path root_;
  std::shared_ptr<LocalStore> store_;
};

}  // namespace rz::testing
