// Outbox folder: status badges, last error, Retry, attachment download; queued items offer no "Mark as Unread".
import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { BASE, ATTACHMENTS_DIR, suite, login, query, q, idOf } from './harness.mjs';

const state = suite({ before, after, beforeEach, afterEach });

async function openOutbox(page) {
    // The page asks for the counts right after drawing the new list.
    const drawn = page.waitForRequest((r) => r.url().endsWith('api/mail/counts'));
    await page.click('.sidebar .nav-link-item[data-folder="outbox"]');
    await drawn;
}

async function openQueued(page, subject) {
    const answer = page.waitForResponse((r) => r.url().endsWith('api/mail/read'));
    await page.locator('#email-list .email-item', { hasText: subject }).click();
    await answer;
    await page.waitForSelector('#reading-pane .reading-header');
}

test('outbox rows show recipient, status badge and last error', async () => {
    const { page } = state;
    await login(page);
    await openOutbox(page);
    const rows = page.locator('#email-list .email-item');
    assert.deepEqual(await rows.locator('.email-name-text').allTextContents(), ['To: friend@remote.test', 'To: gone@remote.test']);
    const badges = rows.locator('.status-badge');
    assert.deepEqual(await badges.allTextContents(), ['PENDING', 'FAILED']);
    assert.match(await badges.nth(0).getAttribute('class'), /bg-warning/);
    assert.match(await badges.nth(1).getAttribute('class'), /bg-danger/);
    assert.equal(await rows.nth(1).locator('.email-error').textContent(), '550 <mailbox> unavailable & gone');
    assert.equal(await rows.locator('.email-error').count(), 1);
    assert.equal(await page.locator('#email-list .email-item.unread').count(), 0);
});

test('an open queued item shows its delivery error and Retry puts it back in the queue', async () => {
    const { page } = state;
    await login(page);
    await openOutbox(page);
    await openQueued(page, 'Failed delivery');
    const toolbar = page.locator('#reading-pane .reading-toolbar');
    assert.equal(await toolbar.locator('button[title="Mark as Unread"]').count(), 0);
    assert.equal(await toolbar.locator('button[title="Retry"]').count(), 1);
    assert.equal(await page.textContent('.delivery-error'), 'Delivery Error: 550 <mailbox> unavailable & gone');
    const reload = page.waitForResponse((r) => r.url().endsWith('api/mail/outbox'));
    await toolbar.locator('button[title="Retry"]').click();
    await reload;
    assert.equal(await page.isVisible('#reading-pane .empty-state'), true);
    const [row] = query(`SELECT status, attempts, last_error FROM outbox WHERE id = ${idOf('outbox', 'failed')}`);
    assert.deepEqual(row, { status: 'pending', attempts: 0, last_error: '' });
    await page.waitForFunction(() => !document.getElementById('email-list').textContent.includes('550 <mailbox>'));
});

test('Delete on a queued item removes it from the queue; Archive is refused and changes nothing', async () => {
    const { page } = state;
    await login(page);
    await openOutbox(page);
    await openQueued(page, 'Pending hello');
    const refused = page.waitForResponse((r) => r.url().endsWith('api/mail/move'));
    await page.click('.reading-toolbar button[title="Archive"]');
    assert.equal((await (await refused).json()).status, 'error');
    assert.equal(await page.isVisible('#reading-pane .reading-header'), true);
    const deleted = page.waitForResponse((r) => r.url().endsWith('api/mail/move'));
    await page.click('.reading-toolbar button[title="Delete"]');
    await deleted;
    await page.waitForSelector('#reading-pane .empty-state');
    assert.equal(await page.locator('#email-list .email-item', { hasText: 'Pending hello' }).count(), 0);
    assert.equal(query("SELECT COUNT(*) AS n FROM outbox WHERE subject = 'Pending hello'")[0].n, 0);
});

test('an attachment chip downloads the file under exactly its stored name', async () => {
    const { page } = state;
    const name = `${Date.now()}_it's "quoted" & more.txt`;
    fs.mkdirSync(ATTACHMENTS_DIR, { recursive: true });
    const file = path.join(ATTACHMENTS_DIR, name);
    fs.writeFileSync(file, 'attachment body');
    query(`UPDATE outbox SET attachment_paths = ${q(JSON.stringify([file]))} WHERE id = ${idOf('outbox', 'pending')}`);
    await login(page);
    await openOutbox(page);
    await openQueued(page, 'Pending hello');
    assert.equal(await page.textContent('.attachments h6'), 'Attachments (1)');
    const chip = page.locator('.attachment-chip');
    assert.equal(await chip.textContent(), name);
    const response = page.waitForResponse((r) => r.url().includes('api/mail/attachment'));
    await chip.click();
    const answer = await response;
    const url = new URL(answer.url());
    assert.equal(url.origin + url.pathname, `${BASE}/api/mail/attachment`);
    assert.equal(url.searchParams.get('file'), name);
    assert.equal(url.searchParams.get('id'), String(idOf('outbox', 'pending')));
    assert.equal(answer.status(), 200);
    assert.equal(await answer.text(), 'attachment body');
});
