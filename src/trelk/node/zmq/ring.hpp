// A queue in one block of slots, a power of two, that doubles when full and halves once it
// holds an eighth of a large block: its memory comes and goes seldom, on no thread in
// particular. (A deque allocates a block for every 32 entries or so where they are queued
// and frees it where they are taken out: a subscriber's queue is filled by publishing
// threads and emptied by the publisher's, and the two then took turns at the allocator's
// lock.)
#pragma once

#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

namespace trelk {

template <class T>
class Ring {
    template <class Owner, class Value>
    class Iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = Value*;
        using reference = Value&;

        Iterator() = default;
        Iterator(Owner* ring, std::size_t at) : ring_(ring), at_(at) {}
        reference operator*() const { return (*ring_)[at_]; }
        pointer operator->() const { return &(*ring_)[at_]; }
        reference operator[](difference_type n) const { return (*ring_)[std::size_t(difference_type(at_) + n)]; }
        Iterator& operator++() { return ++at_, *this; }
        Iterator& operator--() { return --at_, *this; }
        Iterator operator++(int) { return Iterator(ring_, at_++); }
        Iterator operator--(int) { return Iterator(ring_, at_--); }
        Iterator& operator+=(difference_type n) { return at_ = std::size_t(difference_type(at_) + n), *this; }
        Iterator& operator-=(difference_type n) { return *this += -n; }
        Iterator operator+(difference_type n) const { return Iterator(*this) += n; }
        Iterator operator-(difference_type n) const { return Iterator(*this) -= n; }
        friend Iterator operator+(difference_type n, const Iterator& i) { return i + n; }
        difference_type operator-(const Iterator& other) const { return difference_type(at_) - difference_type(other.at_); }
        bool operator==(const Iterator& other) const { return at_ == other.at_; }
        bool operator!=(const Iterator& other) const { return at_ != other.at_; }
        bool operator<(const Iterator& other) const { return at_ < other.at_; }
        bool operator>(const Iterator& other) const { return at_ > other.at_; }
        bool operator<=(const Iterator& other) const { return at_ <= other.at_; }
        bool operator>=(const Iterator& other) const { return at_ >= other.at_; }
        std::size_t index() const { return at_; }

    private:
        Owner* ring_ = nullptr;
        std::size_t at_ = 0;
    };

public:
    using iterator = Iterator<Ring, T>;
    using const_iterator = Iterator<const Ring, const T>;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return slots_.size(); }

    T& operator[](std::size_t i) { return slots_[(head_ + i) & (slots_.size() - 1)]; }
    const T& operator[](std::size_t i) const { return slots_[(head_ + i) & (slots_.size() - 1)]; }
    T& at(std::size_t i) { return i < size_ ? (*this)[i] : throw std::out_of_range("past the ring's end"); }
    const T& at(std::size_t i) const { return i < size_ ? (*this)[i] : throw std::out_of_range("past the ring's end"); }
    T& front() { return (*this)[0]; }
    const T& front() const { return (*this)[0]; }
    T& back() { return (*this)[size_ - 1]; }
    const T& back() const { return (*this)[size_ - 1]; }

    iterator begin() { return iterator(this, 0); }
    iterator end() { return iterator(this, size_); }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size_); }
    reverse_iterator rbegin() { return reverse_iterator(end()); }
    reverse_iterator rend() { return reverse_iterator(begin()); }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

    void push_back(T value) {
        if (size_ == slots_.size()) resize(slots_.empty() ? least : 2 * slots_.size());
        (*this)[size_] = std::move(value);
        ++size_;
    }

    void pop_front() {
        front() = T();
        head_ = (head_ + 1) & (slots_.size() - 1);
        --size_;
        shrinkIfSparse();
    }

    // The one at `at` taken out, those behind it moved up; the one now in its place.
    iterator erase(iterator at) {
        const std::size_t i = at.index();
        for (std::size_t k = i; k + 1 < size_; ++k) (*this)[k] = std::move((*this)[k + 1]);
        back() = T();
        --size_;
        shrinkIfSparse();
        return iterator(this, i);
    }

    // Empty, its block given back.
    void clear() {
        std::vector<T>().swap(slots_);
        head_ = size_ = 0;
    }

private:
    static constexpr std::size_t least = 16;
    // A block this large or more halves where an eighth of it holds entries.
    static constexpr std::size_t shrinkFrom = 1024;

    void shrinkIfSparse() {
        if (slots_.size() >= shrinkFrom && size_ <= slots_.size() / 8) resize(slots_.size() / 2);
    }

    void resize(std::size_t slots) {
        std::vector<T> moved(slots);
        for (std::size_t i = 0; i < size_; ++i) moved[i] = std::move((*this)[i]);
        slots_.swap(moved);
        head_ = 0;
    }

    std::vector<T> slots_;  // a power of two of them
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace trelk
