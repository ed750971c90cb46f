#include "trelk/node/node.hpp"

namespace trelk {

template class TrelkNode<Puller, Publisher>;
template class TrelkNode<Subscriber, Pusher>;

}  // namespace trelk
