// The nodes' own socket pattern without nodes, the baseline of the node benchmarks: client
// PUSH -> hub PULL, hub PUB -> client SUB, two frames each way, with the nodes' queue
// limits; the hub thread republishes every message to the client's topic.
#pragma once

#include "trelk/node/zmq/transport.hpp"

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <thread>

struct BareHub {
    zmq::context_t hubContext, clientContext;
    zmq::socket_t pull{hubContext, ZMQ_PULL}, pub{hubContext, ZMQ_PUB}, push{clientContext, ZMQ_PUSH},
        sub{clientContext, ZMQ_SUB};
    std::atomic<bool> running{true};
    std::thread hub;

    BareHub() {
        for (auto* s : {&pull, &pub, &push, &sub}) s->set(zmq::sockopt::linger, 0);
        for (auto* s : {&pull, &sub}) s->set(zmq::sockopt::rcvhwm, trelk::TransportLimits::receiveHighWaterMark);
        for (auto* s : {&pub, &push}) s->set(zmq::sockopt::sndhwm, trelk::TransportLimits::highWaterMark);
        pull.bind("tcp://127.0.0.1:*");
        pub.bind("tcp://127.0.0.1:*");
        push.connect(pull.get(zmq::sockopt::last_endpoint));
        sub.connect(pub.get(zmq::sockopt::last_endpoint));
        sub.set(zmq::sockopt::subscribe, "1");
        hub = std::thread([this] {
            zmq::pollitem_t items[] = {{static_cast<void*>(pull), 0, ZMQ_POLLIN, 0}};
            while (running.load()) {
                zmq::poll(items, 1, std::chrono::milliseconds(100));
                if (!(items[0].revents & ZMQ_POLLIN)) continue;
                zmq::message_t topic, body;
                (void)pull.recv(topic);
                (void)pull.recv(body);
                pub.send(zmq::str_buffer("1"), zmq::send_flags::sndmore);
                pub.send(body, zmq::send_flags::none);
            }
        });
        // Until the subscription has reached the hub; then, with the echo of a last
        // message, every earlier echo has come in too (the hub echoes in order) and is
        // dropped, so that no call reads a stale one.
        bool answered = false;
        for (int attempt = 0; attempt < 200 && !answered; ++attempt) {
            send(zmq::message_t("x", 1));
            zmq::pollitem_t items[] = {{static_cast<void*>(sub), 0, ZMQ_POLLIN, 0}};
            zmq::poll(items, 1, std::chrono::milliseconds(20));
            answered = (items[0].revents & ZMQ_POLLIN) != 0;
        }
        if (!answered) return;
        send(zmq::message_t("last", 4));
        for (zmq::message_t echo; echo.to_string_view() != "last";) echo = receive();
    }
    ~BareHub() {
        running.store(false);
        hub.join();
    }

    void send(zmq::message_t&& body) {
        push.send(zmq::str_buffer("0"), zmq::send_flags::sndmore);
        push.send(body, zmq::send_flags::none);
    }
    zmq::message_t receive() {
        zmq::message_t topic, reply;
        (void)sub.recv(topic);
        (void)sub.recv(reply);
        return reply;
    }
};
