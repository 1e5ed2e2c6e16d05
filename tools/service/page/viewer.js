// The viewer page: the agent's terminal (xterm.js), the broadcast's state and viewer count,
// its activity feed, chat, typing with the PIN, answers to forwarded questions and permission
// votes. It talks to the service over /live/<broadcast id>/ws.
'use strict';
(() => {
  const $ = (id) => document.getElementById(id);
  if (typeof Terminal === 'undefined' || typeof FitAddon === 'undefined') {
    $('terminal').textContent = 'The terminal renderer (xterm.js) did not load: the service '
      + 'serves it from node_modules, which scripts/setup installs.';
    return;
  }
  const broadcastId = decodeURIComponent(location.pathname.split('/').filter(Boolean)[1] || '');
  const pane = new URLSearchParams(location.search).get('pane') || '';

  const view = {
    ws: null,
    state: 'connecting',
    size: null,          // {columns, rows} of the pane, once reported
    keyboard: null,      // whether the broadcast accepts typing (its capabilities record)
    pinHash: '',
    typing: false,
    myVotes: new Map(),  // tool-use id -> my answer
    tools: new Map(),    // tool-use id -> feed item
    retry: 0,
  };

  // ---- Terminal ----------------------------------------------------------------------------
  const term = new Terminal({
    fontFamily: '"DejaVu Sans Mono", "Liberation Mono", Menlo, Consolas, monospace',
    fontSize: 13,
    cursorBlink: true,
    disableStdin: true,
    scrollback: 1000,
    allowProposedApi: false,
    theme: { background: '#0a0c11', foreground: '#e5e7eb', cursor: '#f59e0b', cursorAccent: '#0a0c11',
             selectionBackground: 'rgba(245,158,11,.35)' },
  });
  const fit = new FitAddon.FitAddon();
  term.loadAddon(fit);
  term.open($('terminal'));

  const phone = () => window.matchMedia('(max-width: 820px)').matches;
  const kMinFont = 7, kMaxFont = 16;

  // Keeps the terminal at the pane's size and picks the font size that shows all of it in
  // the frame (by width alone on a phone, where the page scrolls); below the smallest
  // readable size the frame scrolls instead.
  function layout() {
    const el = $('terminal');
    if (!view.size) {
      el.classList.remove('sized');
      try { fit.fit(); } catch (e) { /* not rendered yet */ }
      return;
    }
    el.classList.add('sized');
    if (term.cols !== view.size.columns || term.rows !== view.size.rows) {
      term.resize(view.size.columns, view.size.rows);
    }
    const frame = $('term-frame');
    const style = getComputedStyle(frame);
    const width = frame.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    const height = frame.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom);
    const cell = cellSize();
    if (!cell) return;
    let font = term.options.fontSize * width / (cell.width * view.size.columns);
    if (!phone()) font = Math.min(font, term.options.fontSize * height / (cell.height * view.size.rows));
    font = Math.max(kMinFont, Math.min(kMaxFont, Math.floor(font * 2) / 2));
    if (Math.abs(font - term.options.fontSize) >= 0.5) term.options.fontSize = font;
    if (phone()) frame.style.height = `${Math.ceil(cellSize().height * view.size.rows) + 10}px`;
    else frame.style.height = '';
  }

  // The size of one character cell at the current font, measured from the rendered rows.
  function cellSize() {
    const screen = document.querySelector('#terminal .xterm-screen');
    if (!screen || !term.cols || !term.rows || !screen.clientWidth) return null;
    return { width: screen.clientWidth / term.cols, height: screen.clientHeight / term.rows };
  }
  window.addEventListener('resize', () => requestAnimationFrame(layout));

  // A snapshot is the pane's screen as text with its colours, but without the cursor. The
  // output that follows moves the cursor relative to where it is, so it goes where a prompt's
  // cursor usually is: after the last line that shows anything.
  function showSnapshot(text) {
    const lines = text.replace(/\n$/, '').split(/\r?\n/);
    const plain = (line) => line.replace(/\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07/g, '');
    let last = lines.length - 1;
    while (last > 0 && plain(lines[last]).trim() === '') last--;
    term.reset();
    term.write(`${lines.join('\r\n')}\x1b[${last + 1};${plain(lines[last]).length + 1}H`);
  }

  // ---- Keyboard ----------------------------------------------------------------------------
  // Terminal keys as the names the broadcaster's relay accepts; other control sequences are
  // not passed on.
  const kSpecial = {
    '\r': 'Enter', '\x1b': 'Escape', '\t': 'Tab', '\x7f': 'BSpace', '\b': 'BSpace',
    '\x1b[A': 'Up', '\x1b[B': 'Down', '\x1b[C': 'Right', '\x1b[D': 'Left',
    '\x1bOA': 'Up', '\x1bOB': 'Down', '\x1bOC': 'Right', '\x1bOD': 'Left',
    '\x03': 'C-c', '\x04': 'C-d', '\x1a': 'C-z', '\x01': 'C-a', '\x05': 'C-e', '\x0c': 'C-l',
  };
  const kTokens = /\x1b\[[0-9;]*[A-Za-z~]|\x1bO[A-Za-z]|[\x00-\x1f\x7f]|[^\x00-\x1f\x7f]+/g;
  const kInputLimit = 1000;  // characters; the relay types at most 4095 bytes at once

  function keyMessages(data) {
    const out = [];
    for (const token of data.match(kTokens) || []) {
      if (kSpecial[token]) {
        out.push({ type: 'special-key', key: kSpecial[token] });
      } else if (!/^[\x00-\x1f\x7f]/.test(token)) {
        for (let i = 0; i < token.length; i += kInputLimit) {
          out.push({ type: 'input', data: token.slice(i, i + kInputLimit) });
        }
      }
    }
    return out;
  }

  term.onData((data) => {
    if (!view.typing) return;
    for (const message of keyMessages(data)) send({ ...message, pinHash: view.pinHash });
  });

  function setTyping(on, note, refused) {
    view.typing = on;
    term.options.disableStdin = !on;
    const form = $('keyboard');
    form.dataset.typing = on ? 'on' : 'off';
    if (refused) form.dataset.refused = ''; else delete form.dataset.refused;
    $('keyboard-status').textContent = note;
    $('typing-off').hidden = !on;
    $('pin-button').hidden = on;
    $('pin').disabled = on || view.keyboard === false || view.state === 'ended';
    if (on) term.focus();
  }

  function keyboardAvailability() {
    if (view.state === 'ended') {
      setTyping(false, 'The broadcast has ended.');
      $('pin-button').disabled = true;
    } else if (view.keyboard === false) {
      setTyping(false, 'Typing is off for this broadcast.');
      $('pin-button').disabled = true;
    } else {
      $('pin-button').disabled = false;
      $('pin').disabled = view.typing;
    }
  }

  $('keyboard').addEventListener('submit', async (event) => {
    event.preventDefault();
    const pin = $('pin').value.trim();
    if (!pin) { $('pin').focus(); return; }
    view.pinHash = await sha256Hex(pin);
    $('keyboard-status').textContent = 'Checking the PIN…';
    send({ type: 'pin', pinHash: view.pinHash });
  });
  $('typing-off').addEventListener('click', () => setTyping(false, 'Typing is off. Enter the PIN to type again.'));

  function onPinReply(accepted) {
    if (accepted === false) {
      setTyping(false, 'Wrong PIN: nothing you type reaches the terminal.', true);
      $('pin').select();
    } else if (view.keyboard !== false && view.state !== 'ended') {
      setTyping(true, accepted ? 'Typing on: click the terminal and type.'
                               : 'Typing on: the broadcaster checks the PIN.');
    }
  }

  // SHA-256 as lower-case hex; Web Crypto where the page is a secure context, else our own.
  async function sha256Hex(text) {
    const bytes = new TextEncoder().encode(text);
    if (window.crypto && crypto.subtle) {
      const digest = await crypto.subtle.digest('SHA-256', bytes);
      return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
    }
    return sha256Fallback(bytes);
  }

  function sha256Fallback(bytes) {
    const k = [];
    const primes = [];
    for (let n = 2; primes.length < 64; n++) if (primes.every((p) => n % p)) primes.push(n);
    const frac = (x) => ((x - Math.floor(x)) * 0x100000000) >>> 0;
    primes.forEach((p) => k.push(frac(Math.cbrt(p))));
    const h = primes.slice(0, 8).map((p) => frac(Math.sqrt(p)));
    const length = bytes.length;
    const padded = new Uint8Array(((length + 9 + 63) >> 6) << 6);
    padded.set(bytes);
    padded[length] = 0x80;
    const view32 = new DataView(padded.buffer);
    view32.setUint32(padded.length - 4, length * 8);
    view32.setUint32(padded.length - 8, Math.floor(length / 0x20000000));
    const w = new Uint32Array(64);
    const rotr = (x, n) => (x >>> n) | (x << (32 - n));
    for (let off = 0; off < padded.length; off += 64) {
      for (let i = 0; i < 16; i++) w[i] = view32.getUint32(off + i * 4);
      for (let i = 16; i < 64; i++) {
        const s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >>> 3);
        const s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >>> 10);
        w[i] = (w[i - 16] + s0 + w[i - 7] + s1) >>> 0;
      }
      let [a, b, c, d, e, f, g, hh] = h;
      for (let i = 0; i < 64; i++) {
        const t1 = (hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i]) >>> 0;
        const t2 = ((rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) >>> 0;
        [hh, g, f, e, d, c, b, a] = [g, f, e, (d + t1) >>> 0, c, b, a, (t1 + t2) >>> 0];
      }
      [a, b, c, d, e, f, g, hh].forEach((x, i) => { h[i] = (h[i] + x) >>> 0; });
    }
    return h.map((x) => x.toString(16).padStart(8, '0')).join('');
  }

  // ---- Small DOM helpers -------------------------------------------------------------------
  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attrs || {})) {
      if (key === 'class') node.className = value;
      else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
      else node.setAttribute(key, value);
    }
    for (const child of children) {
      if (child === null || child === undefined || child === '') continue;
      node.append(child instanceof Node ? child : String(child));
    }
    return node;
  }
  const safeUrl = (url) => (typeof url === 'string' && /^https?:\/\//i.test(url) ? url : null);
  const link = (url, text) => (safeUrl(url)
    ? el('a', { href: url, target: '_blank', rel: 'noopener noreferrer' }, text || url) : text || '');
  const short = (text, n) => {
    const s = typeof text === 'string' ? text : text === undefined || text === null ? '' : JSON.stringify(text);
    return s.length > n ? `${s.slice(0, n)}…` : s;
  };
  function clock(seconds) {
    // Hooks send seconds, link detection milliseconds.
    if (!seconds) return '';
    const ms = seconds > 1e12 ? seconds : seconds * 1000;
    return new Date(ms).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
  }
  // Lists follow their newest entry unless the reader has scrolled up, also when the panels
  // around them change size.
  function follow(list) {
    list.dataset.stick = 'yes';
    list.addEventListener('scroll', () => {
      list.dataset.stick = list.scrollHeight - list.scrollTop - list.clientHeight < 40 ? 'yes' : '';
    });
    new ResizeObserver(() => { if (list.dataset.stick) list.scrollTop = list.scrollHeight; }).observe(list);
  }
  function keepScrolled(list, add) {
    add();
    if (list.dataset.stick) list.scrollTop = list.scrollHeight;
  }
  follow($('feed'));
  follow($('chat'));

  // ---- Activity feed -----------------------------------------------------------------------
  function toolSummary(input) {
    if (!input || typeof input !== 'object') return '';
    for (const key of ['command', 'file_path', 'notebook_path', 'path', 'pattern', 'url', 'query', 'description']) {
      if (typeof input[key] === 'string' && input[key]) return input[key];
    }
    return '';
  }

  // One feed entry for a metadata record: [label class, label, body nodes], or null.
  function describe(r) {
    switch (r.subtype) {
      case 'prompt': return ['prompt', 'Prompt', [el('span', { class: 'body' }, short(r.prompt, 1200))]];
      case 'assistant_response': return ['claude', 'Claude', [el('span', { class: 'body' }, short(r.text, 1200))]];
      case 'tool_use': {
        const what = toolSummary(r.toolInput);
        return ['tool', r.toolName || 'Tool', [what ? el('code', {}, short(what, 240)) : '']];
      }
      case 'plan': return ['plan', 'Plan', [el('span', { class: 'body' }, short(r.planMarkdown, 3000))]];
      case 'session_start': return ['', 'Session', [`Claude Code session ${r.source ? `(${r.source}) ` : ''}started`]];
      case 'subagent_start':
        return ['agent', 'Subagent', [`${r.agentType || r.subagentType || 'agent'} started`,
          r.description ? ': ' : '', short(r.description, 300)]];
      case 'subagent_stop': return ['agent', 'Subagent', [`${r.agentType || 'agent'} finished`]];
      case 'task_created': return ['agent', 'Task', [short(r.taskSubject, 300)]];
      case 'task_completed': return ['agent', 'Task done', [short(r.taskSubject, 300)]];
      case 'pre_compact': return ['', 'Context', ['Compacting the conversation']];
      case 'post_compact': return ['', 'Context', ['Conversation compacted', r.summary ? `: ${short(r.summary, 400)}` : '']];
      case 'url_detected': return ['', r.context === 'claude-login' ? 'Sign-in link' : 'Link', [link(r.url)]];
      case 'image_share': {
        const img = typeof r.imageData === 'string' && r.imageData.startsWith('data:image/')
          ? el('img', { src: r.imageData, alt: r.caption || 'shared image' }) : '';
        return ['', 'Image', [short(r.caption, 300), img]];
      }
      case 'media_share': return ['', 'Media', [link(r.url, r.fileName || r.url), r.caption ? ` ${short(r.caption, 300)}` : '']];
      case 'zel_pane': case 'onboarding_external': return ['ask', 'Question', [short(r.question, 300)]];
      case 'permission_request': return ['ask', 'Permission', [el('code', {}, short(r.question || r.toolName, 240))]];
      default: return null;
    }
  }

  function addFeed(record) {
    if (record.subtype === 'stream_info') {
      const name = [record.owner, record.project].filter((x) => x && x !== 'default').join(' / ');
      if (name) { $('project').textContent = name; document.title = `${name} · live`; }
      return;
    }
    if (record.subtype === 'capabilities') {
      view.keyboard = record.keyboard === true;
      keyboardAvailability();
      return;
    }
    if (record.subtype === 'tool_use_end') {
      const item = view.tools.get(record.toolUseId);
      if (item && !item.querySelector('.state-done')) item.append(el('span', { class: 'state-done' }, 'done'));
      return;
    }
    const entry = describe(record);
    if (!entry) return;
    const [kind, label, body] = entry;
    const list = $('feed');
    const item = el('li', { class: `item ${record.subtype}` },
      el('span', { class: 'time' }, clock(record.timestamp)),
      el('span', { class: `label ${kind}` }, label), ...body);
    if (record.subtype === 'tool_use' && record.toolUseId) view.tools.set(record.toolUseId, item);
    keepScrolled(list, () => {
      list.querySelector('.empty')?.remove();
      list.append(item);
      while (list.children.length > 300) list.firstElementChild.remove();
    });
  }

  // ---- Questions and votes -----------------------------------------------------------------
  const kVoteWindow = 31;  // seconds the permission hook waits for the vote

  function renderQuestion(q) {
    const r = q.record || {};
    const id = `q-${q.id}`;
    let card = document.getElementById(id);
    const fresh = el('div', { class: `card${q.answered ? ' done' : ''}`, id, 'data-question': q.id });
    if (r.subtype === 'permission_request') {
      fresh.append(el('div', { class: 'kind' }, 'Permission vote'),
        el('div', { class: 'q' }, `Claude wants to use ${r.question || r.toolName}`));
      const mine = view.myVotes.get(q.id);
      const vote = (answer) => () => { view.myVotes.set(q.id, answer); send({ type: 'vote', toolUseId: q.id, answer }); };
      fresh.append(el('div', { class: 'options' },
        el('button', { class: `allow${mine === 'allow' ? ' chosen' : ''}`, 'data-vote': 'allow', onclick: vote('allow') }, 'Allow'),
        el('button', { class: `deny${mine === 'deny' ? ' chosen' : ''}`, 'data-vote': 'deny', onclick: vote('deny') }, 'Deny')));
      fresh.append(el('div', { class: 'meta' }));
      voteStatus(fresh, q);
    } else if (r.subtype === 'zel_pane') {
      fresh.append(el('div', { class: 'kind' }, 'Question'), el('div', { class: 'q' }, r.question || ''));
      const options = el('div', { class: 'options' });
      for (const option of Array.isArray(r.options) ? r.options : []) {
        options.append(el('button', {
          class: q.answer === option ? 'chosen' : '',
          'data-option': option,
          onclick: () => send({ type: 'answer', questionId: q.id, answer: option }),
        }, option));
      }
      fresh.append(options);
      if (q.answered) {
        fresh.append(el('div', { class: 'meta' }, `Answered: ${q.answer}`));
        options.querySelectorAll('button').forEach((b) => { b.disabled = true; });
      }
    } else if (r.subtype === 'onboarding_external') {
      fresh.append(el('div', { class: 'kind' }, 'Sign-in'), el('div', { class: 'q' }, r.question || ''));
      if (safeUrl(r.actionUrl)) fresh.append(el('div', {}, link(r.actionUrl, r.actionLabel || 'Open')));
      const input = el('input', { placeholder: r.answerLabel || 'Answer', 'aria-label': r.answerLabel || 'Answer' });
      const submit = () => { if (input.value.trim()) send({ type: 'answer', questionId: q.id, answer: input.value.trim() }); };
      input.addEventListener('keydown', (e) => { if (e.key === 'Enter') submit(); });
      const row = el('div', { class: 'answer-row' }, input, el('button', { class: 'primary', onclick: submit }, 'Send'));
      fresh.append(row);
      if (q.answered) {
        input.disabled = true;
        row.querySelector('button').disabled = true;
        fresh.append(el('div', { class: 'meta' }, 'Answer sent'));
      }
    } else {
      return;
    }
    const list = $('questions');
    if (card) card.replaceWith(fresh);
    else if (q.answered) list.append(fresh);
    else list.prepend(fresh);
    $('questions-panel').hidden = false;
  }

  // The tally and the time left of a permission vote; its buttons go once it is over.
  function voteStatus(card, q) {
    const left = Math.round(((q.record || {}).timestamp || 0) + kVoteWindow - Date.now() / 1000);
    const status = q.answered ? `Decided: ${q.answer}`
      : left > 0 ? `Closes in about ${left} s` : 'Time is up: Claude Code asks the broadcaster';
    card.querySelector('.meta').textContent = `Allow ${q.allow || 0} · Deny ${q.deny || 0} · ${status}`;
    if (q.answered || left <= 0) card.querySelectorAll('button').forEach((b) => { b.disabled = true; });
  }
  setInterval(() => {
    for (const q of view.questions.values()) {
      const card = document.getElementById(`q-${q.id}`);
      if (card && !q.answered && (q.record || {}).subtype === 'permission_request') voteStatus(card, q);
    }
  }, 1000);

  // ---- Chat --------------------------------------------------------------------------------
  function addChat(line) {
    const list = $('chat');
    const who = line.username || 'viewer';
    keepScrolled(list, () => {
      list.querySelector('.empty')?.remove();
      list.append(el('li', {},
        el('span', { class: 'time' }, clock(line.timestamp)),
        el('span', { class: `who${who === 'Broadcaster' ? ' broadcaster' : ''}` }, who),
        el('span', {}, line.text || '')));
      while (list.children.length > 200) list.firstElementChild.remove();
    });
  }
  $('chat-name').value = localStorage.getItem('quorlane-viewer-name') || '';
  $('chat-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const text = $('chat-text').value.trim();
    if (!text) return;
    const username = $('chat-name').value.trim() || 'viewer';
    localStorage.setItem('quorlane-viewer-name', username);
    send({ type: 'chat', username, text });
    $('chat-text').value = '';
  });

  // ---- State -------------------------------------------------------------------------------
  const kStateLabels = { connecting: 'Connecting', waiting: 'Waiting', live: 'Live', offline: 'Reconnecting', ended: 'Ended' };

  function setState(state) {
    view.state = state;
    $('state').dataset.state = state;
    $('state-label').textContent = kStateLabels[state] || state;
    const notice = $('notice');
    if (state === 'ended') {
      notice.replaceChildren('The broadcast has ended', el('small', {}, 'Thanks for watching.'));
      notice.hidden = false;
    } else if (state === 'waiting') {
      notice.replaceChildren('Waiting for the broadcast to start…');
      notice.hidden = false;
    } else {
      notice.hidden = true;
    }
    keyboardAvailability();
  }

  function resetSide() {
    $('feed').replaceChildren(el('li', { class: 'empty' }, 'Prompts, tool calls and plans appear here.'));
    $('chat').replaceChildren(el('li', { class: 'empty' }, 'No messages yet. Say hello!'));
    $('questions').replaceChildren();
    $('questions-panel').hidden = true;
    view.tools.clear();
    view.questions = new Map();
  }

  function onMessage(message) {
    switch (message.type) {
      case 'hello':
        resetSide();
        $('bid').textContent = message.broadcastId || broadcastId;
        $('viewer-count').textContent = message.viewers;
        if (message.size) { view.size = message.size; layout(); }
        setState(message.state);
        break;
      case 'snapshot': showSnapshot(message.data || ''); break;
      case 'size': view.size = { columns: message.columns, rows: message.rows }; layout(); break;
      case 'state': setState(message.state); break;
      case 'viewers': $('viewer-count').textContent = message.count; break;
      case 'metadata': if (message.record) addFeed(message.record); break;
      case 'question': view.questions.set(message.id, message); renderQuestion(message); break;
      case 'chat': addChat(message); break;
      case 'pin': onPinReply(message.accepted); break;
      default: break;
    }
  }

  function send(message) {
    if (view.ws && view.ws.readyState === WebSocket.OPEN) view.ws.send(JSON.stringify(message));
  }

  function connect() {
    const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    const query = pane ? `?pane=${encodeURIComponent(pane)}` : '';
    const ws = new WebSocket(`${scheme}${location.host}/live/${encodeURIComponent(broadcastId)}/ws${query}`);
    ws.binaryType = 'arraybuffer';
    view.ws = ws;
    ws.onopen = () => { view.retry = 0; };
    ws.onmessage = (event) => {
      if (typeof event.data === 'string') {
        let message;
        try { message = JSON.parse(event.data); } catch (e) { return; }
        onMessage(message);
      } else {
        term.write(new Uint8Array(event.data));
      }
    };
    ws.onclose = () => {
      if (view.state === 'ended') return;
      setState('offline');
      view.retry = Math.min(view.retry + 1, 5);
      setTimeout(connect, 1000 * view.retry);
    };
  }

  $('bid').textContent = broadcastId;
  view.questions = new Map();
  setState('connecting');
  layout();
  connect();

  // For tests and the curious: the terminal (read its buffer), and the page's state.
  window.quorlaneViewer = {
    term,
    view,
    keyMessages,
    screenLines: () => {
      const buffer = term.buffer.active;
      const lines = [];
      for (let y = 0; y < buffer.length; y++) lines.push(buffer.getLine(y).translateToString(true));
      return lines;
    },
  };
})();
