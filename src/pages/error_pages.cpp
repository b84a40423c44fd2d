/*
 * Builds a short HTML page for a request that failed and writes it with a matching status. The
 * caller's kind is only a first guess: the state of the request's origin object may suppress the
 * page or turn the kind into one of the two origin errors. The switch then picks head and text
 * together, and a single write at the end sends them, so nothing goes out before the page is
 * complete.
 */
#include "pages/error_pages.hpp"

#include <string>

#include "platform/output.hpp"
#include "http/answer_head.hpp"
#include "pages/html_escape.hpp"
#include "origin/origin.hpp"

void WriteErrorPage(ErrorPage kind, const RequestInfo& request, std::string_view entryName, std::string_view reason) {
    // The object was found replaced before anything went out: the answer is
    // made again from the new one (RunRequest), this page never sent.
    if (request.originObject != nullptr && request.originObject->AnswerAgain() && !OutputWritten()) return;
    // A read from the origin that failed is no damaged, missing or
    // unreadable entry: the page says where the failure lies.
    if (request.originObject != nullptr && kind != ErrorPage::MethodNotAllowed && kind != ErrorPage::NoMemory) {
        // NotFound leaves the caller's kind alone, so a missing object still gets the page for a
        // missing archive. Failures other than that and a timeout, NotBuilt among them, become the
        // 502 page: a Damaged caused by a broken transfer is reported as OriginFailed.
        const OriginFailure failure = request.originObject->failure();
        if (failure == OriginFailure::TimedOut) kind = ErrorPage::OriginTimedOut;
        else if (failure != OriginFailure::None && failure != OriginFailure::NotFound) kind = ErrorPage::OriginFailed;
    }
    // Escaped once here for the cases below; the entry name, query, reason and method come from
    // outside this function as well and are escaped where they are inserted.
    const std::string address = HtmlEscape(request.archiveAddress);
    std::string head;
    std::string page = "<HTML><BODY>Error, ";
    // There is no default case: a new kind needs its own case, or `head` stays empty and the page
    // goes out without a status.
    switch (kind) {
        case ErrorPage::NoArchive:
            head = ErrorPageHead(Status::NotFound);
            page += "<b>" + address + "</b> does not exist or is invalid.";
            break;
        case ErrorPage::NoEntry:
            head = ErrorPageHead(Status::NotFound);
            page += "<b>" + HtmlEscape(entryName) + "</b> is not within <b>" + address + "</b>.";
            break;
        case ErrorPage::NoMemory:
            head = ErrorPageHead(Status::InternalServerError);
            page += "not able to allocate enough memory for <b>" + HtmlEscape(request.query) + "</b> within <b>" +
                    address + "</b>.";
            break;
        case ErrorPage::Damaged:
            head = ErrorPageHead(Status::InternalServerError);
            page += "<b>" + HtmlEscape(entryName) + "</b> within <b>" + address + "</b> is damaged.";
            break;
        case ErrorPage::Unreadable:
            head = ErrorPageHead(Status::InternalServerError);
            page += "<b>" + HtmlEscape(entryName) + "</b> within <b>" + address +
                    "</b> is encrypted, or compressed by a method this program does not read.";
            break;
        case ErrorPage::NotCopyable:
            head = ErrorPageHead(Status::Conflict);
            page += "<b>" + HtmlEscape(entryName) + "</b> within <b>" + address +
                    "</b> cannot be copied into a zip of its folder: " + HtmlEscape(reason) + ".";
            break;
        case ErrorPage::OriginFailed:
            head = ErrorPageHead(Status::BadGateway);
            page += "<b>" + address + "</b> cannot be read from where it is kept now.";
            break;
        case ErrorPage::OriginTimedOut:
            head = ErrorPageHead(Status::GatewayTimeout);
            page += "<b>" + address + "</b> did not arrive in time from where it is kept.";
            break;
        case ErrorPage::MethodNotAllowed:
            head = MethodNotAllowedHead();
            page += "<b>" + HtmlEscape(request.http.method) + "</b> is not answered here, only GET and HEAD.";
            break;
    }
    page += "</BODY></HTML>";
    // The page is built for HEAD too, but only its head is written, as an answer to HEAD carries
    // no body.
    if (IsHeadRequest(request.http)) {
        WriteOutput(head);
    } else {
        WriteOutput(head, page);
    }
}
