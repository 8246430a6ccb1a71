// Compose form: sender choice, Cc/Bcc, attachments with one removed, the queued row; reply and forward quoting.
import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { suite, login, screenshot, query, pwnedRequests } from './harness.mjs';

const state = suite({ before, after, beforeEach, afterEach });

function multipartFieldNames(body) {
    return [...body.toString('latin1').matchAll(/Content-Disposition: form-data; name="([^"]+)"/g)].map((m) => m[1]);
}

test('compose with Cc, Bcc and two files of which the first is removed queues only the second', async () => {
    const { page, seen } = state;
    await login(page);
    await page.click('#compose-button');
    await page.waitForSelector('#compose-form .ql-editor');
    assert.equal(await page.textContent('.compose-title'), 'New Message');
    assert.deepEqual(await page.locator('#compose-from option').allTextContents(), ['alice@example.test']);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'compose-to');
    assert.equal(await page.isVisible('#compose-cc'), false);

    await page.fill('#compose-to', 'friend@remote.test');
    await page.click('#cc-toggle');
    await page.fill('#compose-cc', 'copy@remote.test');
    await page.click('#bcc-toggle');
    await page.fill('#compose-bcc', 'hidden@remote.test');
    await page.click('#bcc-toggle');  // hidden again, but its text is still sent
    await page.fill('#compose-subject', 'Plans <draft>');
    await page.click('.ql-editor');
    await page.keyboard.type('Hello friend');
    await page.setInputFiles('#compose-files', [
        { name: 'first.txt', mimeType: 'text/plain', buffer: Buffer.from('first file') },
        { name: 'second notes.txt', mimeType: 'text/plain', buffer: Buffer.from('second file body') },
    ]);
    assert.deepEqual(await page.locator('#attachment-list .attachment-tag .name').allTextContents(),
        ['first.txt', 'second notes.txt']);
    await screenshot(page, 'compose');
    await page.locator('#attachment-list .attachment-tag', { hasText: 'first.txt' }).locator('.remove-attachment').click();
    assert.deepEqual(await page.locator('#attachment-list .attachment-tag .name').allTextContents(), ['second notes.txt']);

    const answer = page.waitForResponse((r) => r.url().endsWith('api/mail/send'));
    await page.click('#send-button');
    const response = await answer;
    assert.equal((await response.json()).status, 'success');
    assert.deepEqual(multipartFieldNames(response.request().postDataBuffer()),
        ['from', 'to', 'cc', 'bcc', 'subject', 'body', 'attachments']);
    await page.waitForSelector('#reading-pane .empty-state');

    const [queued] = query("SELECT * FROM outbox WHERE subject = 'Plans <draft>'");
    assert.equal(queued.sender, 'alice@example.test');
    assert.equal(queued.recipient, 'friend@remote.test');
    assert.equal(queued.cc, 'copy@remote.test');
    assert.equal(queued.bcc, 'hidden@remote.test');
    assert.equal(queued.body, '<p>Hello friend</p>');
    const paths = JSON.parse(queued.attachment_paths);
    assert.equal(paths.length, 1);
    assert.match(paths[0], /\/\d+_second notes\.txt$/);
    assert.equal(fs.readFileSync(paths[0], 'utf8'), 'second file body');
    assert.deepEqual(pwnedRequests(seen), []);
});

test('send without a recipient is stopped by the page', async () => {
    const { page, seen } = state;
    await login(page);
    await page.click('#compose-button');
    await page.waitForSelector('#compose-form .ql-editor');
    await page.click('#send-button');
    assert.deepEqual(seen.dialogs, ['Sender and Recipient are required']);
    assert.equal(seen.requests.filter((r) => r.url().endsWith('api/mail/send')).length, 0);
});

test('a refused send shows the server message and keeps the form', async () => {
    const { page, seen } = state;
    await login(page);
    query("DELETE FROM mail_addresses");
    query("INSERT INTO mail_addresses VALUES ('alice@example.test', 'example.test', 'alice', '', 'bob', '2026-01-01 00:00:00')");
    await page.click('#compose-button');
    await page.fill('#compose-to', 'friend@remote.test');
    const answer = page.waitForResponse((r) => r.url().endsWith('api/mail/send'));
    await page.click('#send-button');
    await answer;
    await page.waitForFunction(() => !document.getElementById('send-button').disabled);
    assert.deepEqual(seen.dialogs, ["Error: You do not own the address 'alice@example.test'"]);
    assert.equal(await page.inputValue('#compose-to'), 'friend@remote.test');
    assert.equal(await page.textContent('#send-button'), 'Send');
});

const quoting = [
    { action: 'Reply', title: 'Reply', to: 'Bob <bob@partner.test>', subject: 'Re: Quarterly <report> & numbers',
        heading: '--- Original Message ---', message: 'Quarterly', quoted: 'Hello Alice,\n\nLine two   with spaces.' },
    { action: 'Forward', title: 'Forward', to: '', subject: 'Fwd: HTML newsletter',
        heading: '--- Forwarded Message ---', message: 'HTML newsletter', quoted: 'Hi there, the news.' },
];

for (const c of quoting) {
    test(`${c.action} quotes the message as text`, async () => {
        const { page, seen } = state;
        await login(page);
        const read = page.waitForResponse((r) => r.url().endsWith('api/mail/read'));
        await page.locator('#email-list .email-item', { hasText: c.message }).click();
        await read;
        const email = (await (await read).json()).data.email;
        await page.click(`.reading-toolbar button[title="${c.action}"]`);
        await page.waitForSelector('#compose-form .ql-editor');
        assert.equal(await page.textContent('.compose-title'), c.title);
        assert.equal(await page.inputValue('#compose-to'), c.to);
        assert.equal(await page.inputValue('#compose-subject'), c.subject);
        const text = await page.evaluate(() => quill.getText());
        assert.equal(text, `\n\n${c.heading}\nFrom: ${email.sender}\nSent: ${email.received_at}\nSubject: ${email.subject}\n\n${c.quoted}\n`);
        assert.equal(await page.locator('.ql-editor img, .ql-editor b, .ql-editor script').count(), 0);
        assert.deepEqual(pwnedRequests(seen), []);
    });
}
