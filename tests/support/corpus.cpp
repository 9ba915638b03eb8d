/*
 * Turns tab-separated tables into maps keyed by the first line's names, and tells where test data
 * lies and whether it must exist.
 */
#include "tests/support/corpus.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace testsupport {

std::string corpusPart(const std::string& part) {
    return std::string(TOLVEX_CORPUS_DIR) + "/" + part;
}

bool corpusRequired() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

std::vector<std::map<std::string, std::string>> readTable(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::vector<std::string> columns;
    std::vector<std::map<std::string, std::string>> rows;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        std::string field;
        while (std::getline(split, field, '\t')) {
            fields.push_back(field);
        }
        // The first line that yields fields becomes the header; an unreadable file gives no rows.
        if (columns.empty()) {
            columns = fields;
            continue;
        }
        std::map<std::string, std::string> row;
        // Stops at the shorter side: under three columns, a line of two fields leaves the third
        // key absent, and surplus fields are dropped.
        for (size_t i = 0; i < columns.size() && i < fields.size(); i++) {
            row[columns[i]] = fields[i];
        }
        rows.push_back(row);
    }
    return rows;
}

}  // namespace testsupport
