#pragma once
// Applying delta patches read from a byte source (a staged patch file, or memory), and the
// bundle mode: a patch between two bundles is made over their plain images
// (engine/bundle/BundleImage.h) and served sealed (SealedPatch.h). The client opens the base
// bundle's image with the bundle key, applies the frame to it twice, once to learn the new
// bundle's salt and once to seal it, and hands the sealed bundle out in pieces, hashed on the
// way. Sealing is deterministic, so the result must be the listed bundle byte for byte.
// Memory: the base image (held whole: the decoder's window reaches back over all of it, and
// both are bounded by the window limit), the decoder's window and a few pieces.
#include <string>
#include <string_view>

#include "engine/bundle/ByteSource.h"
#include "engine/patch/PatchApplier.h"

namespace engine::patch {

// Feeds the whole patch held by `patch` to `applier` in pieces and finishes it.
PatchApplier::Result apply_from(PatchApplier& applier, ByteSource& patch);

// `expected` describes the sealed bundles: the base file (size and MD5, each checked when
// given) and the result (size, MD5 and, when given, SHA-256). PatchError when the base is not
// a bundle under `key`, the container does not open under it or names other bundles, or the
// bytes made are not the expected ones. Output only ever receives the second pass.
PatchApplier::Result apply_bundle_patch(const std::string& base_bundle, ByteSource& sealed_patch, std::string_view key,
                                        const PatchExpectation& expected, const PatchApplier::Output& output,
                                        int window_log_max = kDefaultWindowLogMax);

}  // namespace engine::patch
