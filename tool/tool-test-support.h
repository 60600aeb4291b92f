#pragma once
// For the tool's tests: standard output and standard error captured while an object lives, and a
// command line as a writable argument list.
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace vyr::tool::testing {

class CapturedOutput {
public:
    CapturedOutput() : mOut(std::cout.rdbuf(mOutText.rdbuf())), mErr(std::cerr.rdbuf(mErrText.rdbuf())) {}
    ~CapturedOutput() {
        std::cout.rdbuf(mOut);
        std::cerr.rdbuf(mErr);
    }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    std::string Out() const { return mOutText.str(); }
    std::string Err() const { return mErrText.str(); }

private:
    std::ostringstream mOutText;
    std::ostringstream mErrText;
    std::streambuf* mOut;
    std::streambuf* mErr;
};

// argv of main: the words, then a null pointer; the words live as long as the object.
class CommandLine {
public:
    CommandLine(std::initializer_list<std::string> words) : mWords(words) {
        for (std::string& word : mWords) {
            mPointers.push_back(word.data());
        }
        mPointers.push_back(nullptr);
    }
    int Argc() const { return static_cast<int>(mWords.size()); }
    char** Argv() { return mPointers.data(); }

private:
    std::vector<std::string> mWords;
    std::vector<char*> mPointers;
};

}  // namespace vyr::tool::testing
