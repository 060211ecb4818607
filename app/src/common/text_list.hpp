#pragma once
// A list of texts kept back to back in one buffer. Tens of thousands of short texts that are
// written once and then read would otherwise each be an allocation of their own.

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace corv {

class TextList {
    struct Entry {
        std::size_t offset = 0;
        std::size_t size = 0;
    };

public:
    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string_view;

        const_iterator() = default;
        std::string_view operator*() const { return (*list_)[at_]; }
        const std::string_view operator[](difference_type n) const { return (*list_)[at_ + static_cast<std::size_t>(n)]; }
        const_iterator& operator++() { ++at_; return *this; }
        const_iterator operator++(int) { const_iterator was = *this; ++at_; return was; }
        const_iterator& operator--() { --at_; return *this; }
        const_iterator operator--(int) { const_iterator was = *this; --at_; return was; }
        const_iterator& operator+=(difference_type n) { at_ += static_cast<std::size_t>(n); return *this; }
        const_iterator& operator-=(difference_type n) { at_ -= static_cast<std::size_t>(n); return *this; }
        friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
        friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
        friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
            return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }
        friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.at_ <=> b.at_; }

    private:
        friend class TextList;
        const_iterator(const TextList* list, std::size_t at) : list_(list), at_(at) {}
        const TextList* list_ = nullptr;
        std::size_t at_ = 0;
    };
    using iterator = const_iterator;
    using value_type = std::string_view;
    using size_type = std::size_t;

    TextList() = default;
    TextList(std::initializer_list<std::string_view> texts) {
        for (const std::string_view text : texts) push_back(text);
    }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // A view, and const so that an assignment to it does not compile (use assign).
    const std::string_view operator[](std::size_t i) const {
        const Entry e = entries_[i];
        return {bytes_.data() + e.offset, e.size};
    }
    const std::string_view back() const { return (*this)[entries_.size() - 1]; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, entries_.size()}; }

    // Room for `count` texts of `bytes` bytes in all.
    void reserve(std::size_t count, std::size_t bytes) {
        entries_.reserve(count);
        bytes_.reserve(bytes);
    }

    void push_back(std::string_view text) {
        const std::size_t start = bytes_.size();
        bytes_.append(text);  // `text` may lie in this buffer: append reads it before letting it go
        entries_.push_back({start, text.size()});
    }

    // A text written in place: `write(buffer)` appends it to the buffer and answers whether it
    // could. On false nothing is listed and the buffer is as it was.
    template <class Write>
    bool push_written(Write&& write) {
        const std::size_t start = bytes_.size();
        if (!write(bytes_)) {
            bytes_.resize(start);
            return false;
        }
        entries_.push_back({start, bytes_.size() - start});
        return true;
    }

    void pop_back() {
        const Entry last = entries_.back();
        entries_.pop_back();
        if (last.offset + last.size == bytes_.size()) bytes_.resize(last.offset);
    }

    // The i-th text becomes `text`; the others are unchanged.
    void assign(std::size_t i, std::string_view text) {
        const std::size_t start = bytes_.size();
        bytes_.append(text);
        entries_[i] = {start, text.size()};
    }

    friend bool operator==(const TextList& a, const TextList& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i] != b[i]) return false;
        }
        return true;
    }

private:
    std::string bytes_;
    std::vector<Entry> entries_;
};

}  // namespace corv
