#pragma once
// A card backend whose results a test sets: for what no real backend does on
// demand (each kind of error, an operator hint, a failure that comes and goes).

#include <cstdint>
#include <string>
#include <vector>

#include "CardBackend.h"

namespace bv5::test {

class ScriptedBackend : public CardBackend {
  public:
    BackendError openResult;
    std::vector<BoardDescription> boardList{BoardDescription{"SCRIPTED", 1, 1, 0, 16, {}}};
    BackendError directionsResult;
    BackendError readResult;
    BackendError writeResult;
    std::uint32_t input = 0;
    std::vector<std::uint32_t> written;
    bool isOpen = false;
    int closes = 0;

    std::string name() const override { return "scripted"; }
    BackendError open() override {
        isOpen = openResult.ok();
        return openResult;
    }
    void close() override {
        isOpen = false;
        ++closes;
    }
    std::vector<BoardDescription> boards() const override {
        return isOpen ? boardList : std::vector<BoardDescription>{};
    }
    BackendError setDirections(int, std::uint32_t) override { return directionsResult; }
    BackendError readPort(int, int, std::uint32_t& word) override {
        if (readResult.ok()) word = input;
        return readResult;
    }
    BackendError writePort(int, int, std::uint32_t word) override {
        if (writeResult.ok()) written.push_back(word);
        return writeResult;
    }
};

inline BackendError Fails(BackendErrorKind kind, std::string text, std::int16_t code = 0,
                          std::string hint = {}) {
    return {kind, code, std::move(text), std::move(hint)};
}

}  // namespace bv5::test
