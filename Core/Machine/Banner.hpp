#pragma once
// Banner: the framed welcome text printed at start-up, with the product's version.
#include <string>

class Banner {
public:
    /// Writes the banner to standard output on the main process.
    static void print();
    /// The version shown in the banner, "major.minor.patch".
    static std::string getVersionString();
    /// The banner's text, as `print` writes it.
    static std::string text();
};
