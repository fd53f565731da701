// The processing-unit and camera-terminal controls the feeder can declare, their ranges, and
// the values the host has set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pattern.h"

namespace uvc_feeder {

// The entity ids of the UVC function's fixed topology (camera terminal, processing unit).
enum class Entity : std::uint8_t { CameraTerminal = 1, ProcessingUnit = 2 };

struct ControlDefinition {
    const char* name;
    Entity entity;
    std::uint8_t selector;
    int bit;  // in the entity's bmControls
    int size; // bytes on the wire
    bool isSigned;
    bool isBitmap; // a mode bitmap (auto exposure): valid values are single bits of res
    std::int32_t min;
    std::int32_t max;
    std::int32_t res;
    std::int32_t def;
    int PictureControls::*field;
};

const std::vector<ControlDefinition>& controlDefinitions();
const ControlDefinition* findControl(std::string_view name);
const ControlDefinition* findControl(Entity entity, std::uint8_t selector);

// bControlSize of the function's descriptors: 2 bytes for the processing unit, 3 for the
// camera terminal.
int bmControlsSize(Entity entity);

std::vector<std::uint8_t> encodeValue(const ControlDefinition& definition, std::int32_t value);
std::int32_t decodeValue(const ControlDefinition& definition, const std::uint8_t* data);

class ControlBank {
  public:
    // A comma list of names; false with the reason on an unknown or repeated name.
    bool declare(std::string_view list, std::string& error);
    bool declared(const ControlDefinition& definition) const;
    const std::vector<const ControlDefinition*>& declaredDefinitions() const { return declared_; }
    std::vector<std::uint8_t> bmControls(Entity entity) const;

    // GET_CUR/MIN/MAX/RES/DEF: the value in the control's wire size; empty for another request.
    std::vector<std::uint8_t> get(const ControlDefinition& definition, std::uint8_t request) const;

    enum class SetOutcome { Accepted, OutOfRange, WrongLength };
    // SET_CUR's data: stored when it is the control's size and a value the control allows.
    SetOutcome set(const ControlDefinition& definition, const std::uint8_t* data,
                   std::size_t length, std::int32_t& value);
    std::int32_t value(const ControlDefinition& definition) const;
    void reset(); // every value back to its default, as on power-up
    const PictureControls& picture() const { return picture_; }

  private:
    std::vector<const ControlDefinition*> declared_;
    PictureControls picture_;
};

} // namespace uvc_feeder
