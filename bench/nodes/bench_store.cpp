// A store's insert, with the store holding 100, 10,000 and 100,000 elements, next to a bare
// table of the same shape (elements by object id in a std::map, object ids by name in a
// hash map) with no lock, holder or notice. Each iteration inserts an element under a new
// name and erases it again, so the store keeps its size. Prints the ratio of each size's
// time to the bare table's, and of the largest store's to the smallest's: an insert costs
// about the same whatever the store holds.
#include "../support/ratio_main.hpp"
#include "trelk/node/invoker.hpp"
#include "trelk/node/message_channel.hpp"
#include "trelk/node/store.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

struct Part {
    std::uint64_t id(std::uint64_t value) const { return value; }
};

}  // namespace

TRELK_REFLECT(Part) { TRELK_METHODS(id); };
TRELK_SERVE(Part);

namespace {

constexpr std::size_t sizes[] = {100, 10000, 100000};

std::string nameOf(std::size_t i) { return "part_" + std::to_string(i); }

void storeInsert(benchmark::State& state, std::size_t size) {
    trelk::MessageChannel channel;
    trelk::Store store(channel, 1);
    for (std::size_t i = 0; i < size; ++i) store.insert(nameOf(i), std::make_unique<Part>());
    std::size_t next = size;
    for (auto _ : state) {
        const trelk::StoreRef ref = store.insert(nameOf(next++), std::make_unique<Part>());
        benchmark::DoNotOptimize(ref);
        store.erase(ref);
    }
    if (store.size() != size) state.SkipWithError("the store did not keep its size");
}

// The least a store does: the element, its filing under an object id and its name's.
void bareInsert(benchmark::State& state, std::size_t size) {
    std::map<std::uint64_t, std::unique_ptr<Part>> elements;
    std::unordered_map<std::string, std::uint64_t> names;
    std::uint64_t nextId = 0;
    auto insert = [&](std::string name) {
        if (names.count(name) != 0) throw std::runtime_error("name taken");
        names.emplace(std::move(name), nextId);
        elements.emplace_hint(elements.end(), nextId, std::make_unique<Part>());
        return nextId++;
    };
    for (std::size_t i = 0; i < size; ++i) insert(nameOf(i));
    std::size_t next = size;
    for (auto _ : state) {
        const std::string name = nameOf(next++);
        const std::uint64_t id = insert(name);
        benchmark::DoNotOptimize(id);
        elements.erase(id);
        names.erase(name);
    }
}

std::string storeName(std::size_t size) { return "StoreInsert" + std::to_string(size); }
std::string bareName(std::size_t size) { return "BareInsert" + std::to_string(size); }

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::size_t size : sizes) {
        benchmark::RegisterBenchmark(storeName(size).c_str(), [size](benchmark::State& s) { storeInsert(s, size); });
        benchmark::RegisterBenchmark(bareName(size).c_str(), [size](benchmark::State& s) { bareInsert(s, size); });
        pairs.emplace_back(storeName(size), bareName(size));
    }
    pairs.emplace_back(storeName(sizes[2]), storeName(sizes[0]));
    pairs.emplace_back(storeName(sizes[1]), storeName(sizes[0]));
    return benchsupport::runWithRatios(argc, argv, pairs);
}
