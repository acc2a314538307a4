// The simulated module as ApiExerciser's parameter defaults expect it, for
// its tests and the launcher: a run with the defaults then verifies the PIN
// and passes the SPC checks instead of blocking the card.
#pragma once

namespace kit::sim::ulvo {
struct UlvoState;
}

namespace apxrig {

// The card's PIN and PUK and the module's service programming code become
// ApiExerciser's built-in defaults ("DefaultPin", "DefaultPuk", "DefaultSpc").
void SetDefaultCard(kit::sim::ulvo::UlvoState &state);

}  // namespace apxrig
