#pragma once

namespace tolvan {

// Hands the heap memory freed after a large transient job (a start-up load,
// a reconciliation run) back to the system, so that an idle agent does not
// stay as large as its biggest job made it.
void returnFreedMemory() noexcept;

} // namespace tolvan
