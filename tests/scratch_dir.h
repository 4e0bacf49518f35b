// A scratch directory for one test program's files, made new for each
// process (mkdtemp). A directory named after the process id could be one an
// earlier program with the same id left, and its files (a log, a CSV, a
// child's stderr) would then be read as this run's before the run writes them.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace testutil {

inline std::filesystem::path freshScratchDirectory(const std::string &prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("no scratch directory like " + pattern);
    return pattern;
}

}  // namespace testutil
