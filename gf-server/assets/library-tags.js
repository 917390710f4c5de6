// Library page: the box that adds a tag to the open item.
import { $ } from './common.js';
import { sendTag } from './library-actions.js';
import { state } from './library-state.js';

export function addTypedTag() {
  const box = $('v-tag');
  const text = box.value.trim();
  if (!text || state.openIndex < 0) return;
  box.value = '';
  sendTag(state.items[state.openIndex], text, false);
}
