// Helpers shared by the VI client tests: recorded simulator answers, the SOAP body of a
// recorded request, and trace capture.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TraceRecorder.h"

namespace vitest {

inline std::string fixture(const std::string& name) {
    std::ifstream in(std::string(QDN_TEST_DATA_DIR) + "/visim/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The operation element of a request envelope.
inline std::string bodyOf(const std::string& envelope) {
    const std::string open = "<soapenv:Body>", close = "</soapenv:Body>";
    const size_t start = envelope.find(open);
    const size_t end = envelope.rfind(close);
    if (start == std::string::npos || end == std::string::npos) return envelope;
    return envelope.substr(start + open.size(), end - start - open.size());
}

// The VI client tests' name for the shared recorder.
using TraceCapture = qdntest::TraceRecorder;

using Row = std::vector<std::string>;

// The texts of a row that toArray made ("(null)" for a null column); frees the row.
inline Row takeRow(char** row, int columns) {
    Row texts;
    for (int i = 0; i < columns; i++) {
        texts.push_back(row[i] != nullptr ? row[i] : "(null)");
        free(row[i]);
    }
    free(row);
    return texts;
}

// The trace of an object that left the inventory while a query read it, as every family
// writes it.
inline std::string goneTrace(const std::string& kind, const std::string& label, const std::string& object,
                             const std::string& fault, const std::string& dataSource = "vc.example.com") {
    return kind + " left the inventory of datasource: " + dataSource + ", " + label + ": " + object + " (" + fault +
           "); it is passed over";
}

}  // namespace vitest
