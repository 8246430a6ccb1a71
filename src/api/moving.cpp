// Moving and deleting stored emails and queued items, one at a time or in
// bulk (one transaction on one connection), and retrying a queued item.
// Errors: "Email not found", "Permission denied", "Folders not supported for
// outbox items", "Failed to move: ", "Transaction error: ", "Commit error: ",
// "Failed to retry: " (each with the database's text where it ends in ": ").
#include "api/access.h"
#include "api/frame.h"
#include "api/handlers.h"

namespace vx::api {
namespace {
constexpr std::string_view kQueueFolder = "outbox";
constexpr std::string_view kTrashFolder = "trash";

struct MoveRequest {
    std::vector<int64_t> ids;
    std::string folder;
    std::string fromFolder;
    bool fromQueue() const { return fromFolder == kQueueFolder; }
};

// One id of a bulk move, inside its transaction. Refused ids and failing
// statements leave the id unchanged; the loop goes on.
void bulkMoveOne(db::Connection& connection, const std::string& user, const MoveRequest& move, int64_t id) {
    if (!isAdministrator(user) && mayMove(connection, user, move.fromQueue(), id) != MoveAccess::Granted) return;
    if (move.fromQueue()) {
        if (move.folder == kTrashFolder) connection.exec("DELETE FROM outbox WHERE id = ?", {id});
        return;
    }
    // Trash to trash is the one way to delete stored emails for good.
    if (move.folder == kTrashFolder && move.fromFolder == kTrashFolder)
        connection.exec("DELETE FROM emails WHERE id = ?", {id});
    else
        connection.exec("UPDATE emails SET folder = ? WHERE id = ?", {move.folder, id});
}
}  // namespace

void apiMailMove(const ServiceContext& context, const web::HttpRequest& request, web::HttpResponse& response) {
    if (!web::checkAuth(response, request)) return;
    const std::string& user = web::sessionOf(request).user;
    int64_t id = 0;
    MoveRequest move;
    if (!decodeRequest(request.body, {{"id", &id}, {"folder", &move.folder}, {"from_folder", &move.fromFolder}}))
        return sendError(response, kInvalidRequest);

    auto connection = context.db->acquire();
    if (!isAdministrator(user)) {
        switch (mayMove(*connection, user, move.fromQueue(), id)) {
            case MoveAccess::Granted: break;
            case MoveAccess::NotFound: return sendError(response, "Email not found");
            case MoveAccess::Denied: return sendError(response, kPermissionDenied);
        }
    }
    db::DbStatus status;
    if (move.fromQueue()) {
        if (move.folder != kTrashFolder) return sendError(response, "Folders not supported for outbox items");
        status = connection->exec("DELETE FROM outbox WHERE id = ?", {id});
    } else {
        status = connection->exec("UPDATE emails SET folder = ? WHERE id = ?", {move.folder, id});
    }
    if (!status) return sendError(response, "Failed to move: " + status.message);
    sendOk(response);
}

void apiMailBulkMove(const ServiceContext& context, const web::HttpRequest& request, web::HttpResponse& response) {
    if (!web::checkAuth(response, request)) return;
    const std::string& user = web::sessionOf(request).user;
    MoveRequest move;
    if (!decodeRequest(request.body,
                       {{"ids", &move.ids}, {"folder", &move.folder}, {"from_folder", &move.fromFolder}}))
        return sendError(response, kInvalidRequest);
    if (move.ids.empty()) return sendOk(response);

    // Every statement, the access reads included, runs on the transaction's
    // connection; the Transaction destructor rolls back unless committed.
    auto connection = context.db->acquire();
    db::Transaction transaction(*connection);
    if (!transaction.beginStatus()) return sendError(response, "Transaction error: " + transaction.beginStatus().message);
    for (int64_t id : move.ids) bulkMoveOne(*connection, user, move, id);
    if (auto status = transaction.commit(); !status) return sendError(response, "Commit error: " + status.message);
    sendOk(response);
}

void apiMailOutboxRetry(const ServiceContext& context, const web::HttpRequest& request,
                        web::HttpResponse& response) {
    if (!web::checkAuth(response, request)) return;
    const std::string& user = web::sessionOf(request).user;
    int64_t id = 0;
    if (!decodeRequest(request.body, {{"id", &id}})) return sendError(response, kInvalidRequest);
    auto connection = context.db->acquire();
    if (!isAdministrator(user)) {
        std::string sender = queueSender(*connection, id).value_or("");
        if (!ownsAddress(*connection, user, sender)) return sendError(response, kPermissionDenied);
    }
    auto status = connection->exec("UPDATE outbox SET status = 'pending', attempts = 0, last_error = '' WHERE id = ?", {id});
    if (!status) return sendError(response, "Failed to retry: " + status.message);
    sendOk(response);
}

}  // namespace vx::api
