// The op table of OPS-GUIDE.md against the creator and shape-rule registries, so it cannot drift.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "MNN_generated.h"
#include "core/SizeComputer.hpp"
#include "cpu/CPUBackend.hpp"
#include "test_support/support.h"

using namespace MNN;

namespace {

// Guide, registration files and test files are all read relative to this directory, so every path
// cell in the guide is relative to the engine folder.
const std::string kEngineDir = test_support::sourceRoot() + "/engine";

// Cells two to four of a row: the file registering the shape rule, the file registering the CPU
// creator, and a test that uses the op. "-" and "default" mark a missing registration.
struct Row {
    std::string shape, cpu, test;
};

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Strips only spaces and tabs. An all-blank cell gives an empty string, because b is npos.
std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t");
    const size_t e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The four-column table rows: op type -> files (header and rule lines left out).
std::map<std::string, Row> guideRows(const std::string& text) {
    std::map<std::string, Row> rows;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Only lines starting with "| " count, so prose and a separator line beginning "|-" are
        // skipped.
        if (line.rfind("| ", 0) != 0) continue;
        std::vector<std::string> cells;
        // Dropping the leading pipe makes cell 0 the op type. A trailing pipe adds no empty cell,
        // because getline finds nothing after it.
        std::istringstream parts(line.substr(1));
        std::string cell;
        while (std::getline(parts, cell, '|')) cells.push_back(trim(cell));
        // Rows with fewer than four cells and the header row, whose first cell is "Op type", are
        // not ops.
        if (cells.size() < 4 || cells[0] == "Op type") continue;
        // A duplicate is reported, but the later row still overwrites the earlier one.
        EXPECT_EQ(rows.count(cells[0]), 0u) << cells[0] << " has two rows";
        rows[cells[0]] = Row{cells[1], cells[2], cells[3]};
    }
    return rows;
}

// Whether the file registers `type` with one of the macros in `macros` (a regex alternative).
bool registers(const std::string& file, const std::string& macros, const std::string& type) {
    const std::string text = readText(kEngineDir + "/" + file);
    // For Conv with the CPU macro this matches "REGISTER_CPU_OP_CREATOR(SomeCreator,
    // OpType_Conv)". The [,)] after the name keeps OpType_ConvInt8 from matching OpType_Conv.
    return std::regex_search(text, std::regex("(" + macros + ")\\(\\w+, OpType_" + type + "[,)]"));
}

TEST(OpsGuide, EveryRegisteredOpHasARow) {
    const auto rows = guideRows(readText(kEngineDir + "/OPS-GUIDE.md"));
    ASSERT_FALSE(rows.empty());
    std::set<std::string> registered;
    // Every enum value is tried, and only ops with a CPU creator or a shape rule are held to the
    // guide.
    for (OpType type : EnumValuesOpType()) {
        const bool cpu = CPUBackend::getCreator(type) != nullptr;
        const bool shape = SizeComputerSuite::get()->search(type) != nullptr;
        if (!cpu && !shape) continue;
        const std::string name = EnumNameOpType(type);
        registered.insert(name);
        const auto it = rows.find(name);
        if (it == rows.end()) {
            ADD_FAILURE() << name << " is registered but has no row in OPS-GUIDE.md";
            continue;
        }
        const Row& row = it->second;
        // A registered op's row must name the file with its macro. An unregistered side must say
        // "-" for CPU or "default" for the shape rule.
        if (cpu) {
            EXPECT_TRUE(registers(row.cpu, "REGISTER_CPU_OP_CREATOR", name)) << name << ": " << row.cpu;
        } else {
            EXPECT_EQ(row.cpu, "-") << name;
        }
        if (shape) {
            EXPECT_TRUE(registers(row.shape, "REGISTER_SHAPE|REGISTER_SHAPE_INPUTS", name))
                << name << ": " << row.shape;
        } else {
            EXPECT_EQ(row.shape, "default") << name;
        }
        // The listed test file only has to mention OpType_<name> somewhere.
        EXPECT_NE(readText(kEngineDir + "/" + row.test).find("OpType_" + name), std::string::npos)
            << name << ": " << row.test;
    }
    // The reverse check: a row for an op with neither registration fails here.
    for (const auto& row : rows) EXPECT_EQ(registered.count(row.first), 1u) << row.first << " is not registered";
}

} // namespace
