#pragma once
// The outline engine's one internal stop: an invariant of a run broke (a caller handed a helper input
// that no correct caller produces). It carries its sentence and unwinds to the engine entry, which
// catches it and answers with the sentence; it never leaves the outline area.

#include <stdexcept>
#include <string>

namespace corv {

class OutlineEngineStop : public std::runtime_error {
public:
    explicit OutlineEngineStop(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace corv
