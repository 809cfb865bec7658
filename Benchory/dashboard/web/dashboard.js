// Refreshes the page's main content every few seconds without reloading:
// the server sends the same content again, already escaped.
"use strict";

(function () {
    const main = document.getElementById("content");
    if (!main) return;
    const period = Number(main.dataset.refresh) || 5000;
    const stamp = document.getElementById("refreshed");

    async function refresh() {
        // Leave a form alone while someone is typing into it.
        if (main.contains(document.activeElement) && document.activeElement.tagName === "INPUT") return;
        try {
            const answer = await fetch(window.location.href, {
                headers: { "X-Benchory-Part": "1" },
                cache: "no-store",
                credentials: "same-origin",
            });
            if (!answer.ok) throw new Error("HTTP " + answer.status);
            main.innerHTML = await answer.text();
            stamp.textContent = "updated " + new Date().toLocaleTimeString();
            stamp.classList.remove("stale");
        } catch (e) {
            stamp.textContent = "not updated: " + e.message;
            stamp.classList.add("stale");
        }
    }

    window.setInterval(refresh, period);
})();
