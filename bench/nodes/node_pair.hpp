// One hub serving an object and one client node calling it as a proxy does, on loopback.
#pragma once

#include "trelk/node/node.hpp"
#include "trelk/node/remote.hpp"
#include "trelk/node/rpc.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

template <class T>
struct NodePair {
    trelk::ServerNode hub{"tcp://127.0.0.1:*", "tcp://127.0.0.1:*", 0, 100};
    std::unique_ptr<trelk::ClientNode> client;
    std::shared_ptr<trelk::remote::ChannelLink> link;
    std::unique_ptr<trelk::remote::Class<T>> object;

    explicit NodePair(const std::string& name) {
        hub.store.insert(name, std::make_unique<T>());
        client = std::make_unique<trelk::ClientNode>(hub.receiver.lastEndpoint(),
                                                     hub.forwarder.sender().lastEndpoint(), 1, 100);
        link = std::make_shared<trelk::remote::ChannelLink>(client->channel);
        object = std::make_unique<trelk::remote::Class<T>>(link, trelk::StoreRef{0, 0});
    }
    ~NodePair() { link->cut(); }

    // The hub takes calls once the client's subscription has reached it: calls the object's
    // first method with `argument` until one is answered. A lost call's handlers expire; a
    // call refused at once (the link not up yet) is no answer, and is tried again later.
    template <class R, class A>
    bool ready(const A& argument) {
        const auto step = std::chrono::milliseconds(20);
        for (int attempt = 0; attempt < 200; ++attempt) {
            auto rpc = trelk::makeRPCFuture<R>();
            trelk::messages::Call call =
                trelk::makeCall(0, 0, trelk::StoreCommand::call, 0, trelk::serializeToBuffer(argument), rpc);
            call.keepHandlersFor = step;
            const auto sent = std::chrono::steady_clock::now();
            client->channel.enqueue(std::move(call));
            if (rpc.future.wait_for(step) != std::future_status::ready) continue;
            try {
                rpc.future.get();
                return true;
            } catch (const std::exception&) {
                std::this_thread::sleep_until(sent + step);
            }
        }
        return false;
    }
};
