// The element of a store that owns one object of a served class T. Its message handling
// (trelk/node/invoker.hpp) is heavy to compile: a class is served by one translation unit
// that includes trelk/node/invoker.hpp and says TRELK_SERVE(T); other units that insert a
// T say TRELK_SERVED_ELSEWHERE(T) and include only trelk/node/store.hpp.
#pragma once

#include "trelk/node/message_channel.hpp"
#include "trelk/node/message_types.hpp"
#include "trelk/node/storable.hpp"
#include "trelk/reflect/reflection.hpp"

#include <memory>
#include <string>

namespace trelk {

template <class T>
class StoreHolder final : public Storable {
public:
    StoreHolder(std::unique_ptr<T> object, MessageChannel& channel, std::string name)
        : object_(std::move(object)), channel_(channel), name_(std::move(name)) {}

    void receiveMsg(messages::Header header, Payload&& payload) override;
    std::string getHeldTypeName() const override { return RegisterImplementation<T>::registerName(); }
    std::string getHeldName() const override { return name_; }

    T& object() { return *object_; }
    std::unique_ptr<T> release() { return std::move(object_); }

private:
    // Destroyed in reverse: the name first, then the object.
    std::unique_ptr<T> object_;
    MessageChannel& channel_;
    std::string name_;
};

}  // namespace trelk

#define TRELK_SERVE(...) template class trelk::StoreHolder<__VA_ARGS__>
#define TRELK_SERVED_ELSEWHERE(...) extern template class trelk::StoreHolder<__VA_ARGS__>
