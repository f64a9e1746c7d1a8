// The cardfolder model folder of a test program (face detector from the fixtures' public cascade
// weights), written once on first use and removed at exit.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "card_folder.h"
#include "test_support/support.h"

namespace cardtest {

constexpr char kPhoto[] = "images/test2.jpg";

inline bool HaveModelFixtures() {
    return test_support::fixtureExists("mnn/mtcnn/det3.mnn") && test_support::fixtureExists(kPhoto);
}

// The folder, or "" when it could not be written (the reason goes to the test log).
inline const std::string& ModelsFolder() {
    static const std::unique_ptr<test_support::TempDir> dir(new test_support::TempDir());
    static const std::string folder = [] {
        std::string error;
        const std::string path = dir->file("models");
        if (cardfolder::WriteCardFolder(path, test_support::fixturesDir(), error)) return path;
        ADD_FAILURE() << error;
        return std::string();
    }();
    return folder;
}

} // namespace cardtest
