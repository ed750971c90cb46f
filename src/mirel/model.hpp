// The mirel chip model: the CNN family's model with the generic sink node, and the chip's
// start-up (init, killAllPixels).
#pragma once

#include "cnn/model.hpp"
#include "mirel/cnn_traits.hpp"
#include "mirel/plexo_module.hpp"
#include "trelk/reflect/reflection.hpp"

extern template class cnn::Model<mirel::CnnTraits>;

namespace mirel {

class MirelModel : public cnn::Model<CnnTraits> {
public:
    using Model::Model;

    // Chip module start-up, reset sequence, then every sensor pixel killed (about 2.3 s).
    // Needs the family's chip module as device API.
    void init();
    // Kills the 128 x 128 sensor pixels, row by row, in one write past the sink node.
    void killAllPixels();
};

using MirelModelInterface = cnn::ModelInterface<CnnTraits>;

}  // namespace mirel

TRELK_REFLECT(mirel::MirelModel) {
    static std::string name() { return "mirel::MirelModel"; }
    static constexpr auto methods() {
        return trelk::entries(trelk::method("read", &T::read), trelk::method("write", &T::write),
                              trelk::method("apply_configuration", &T::applyConfiguration),
                              trelk::method("getSourceNode", &T::getSourceNode),
                              trelk::method("getSinkNode", &T::getSinkNode));
    }
};
