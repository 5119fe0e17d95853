/*
 * Holds the one table that ties each subcommand's name to its summary and entry point; it is built
 * on first use, and the bundles command searches it to run "lists".
 */
#include "tools/Subcommands.h"

namespace tools {

const std::vector<Subcommand>& subcommands() {
    static const std::vector<Subcommand> table = {
        {"bundles", "build encrypted bundles and their manifest", bundles_command},
        {"lists", "write the resource server's list and the packaged list", lists_command},
        {"keygen", "make an Ed25519 signing key pair (modules or lists)", keygen_command},
        {"sign", "wrap a code module in a signed envelope", sign_command},
        {"upload", "send a published folder to a remote through rclone, lists last", upload_command},
    };
    return table;
}

}  // namespace tools
