// What every instance of a bound class shares: one layout, whatever its class. Their
// common base refuses what would break that: giving an object another class
// (`__class__` assignment), and being made itself (which the reduction of pickle
// protocols 0 and 1 tries). Its dealloc takes an instance from the collector before
// anything of it is freed.
#pragma once

namespace trelk::python {

// Installs both refusals and that dealloc on the binding library's instance base and on
// every class made from it so far; idempotent. Called with the interpreter lock held, before classes are made.
void protectInstances();

}  // namespace trelk::python
