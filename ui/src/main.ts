import { mount } from 'svelte';
import './app.css';
import App from './App.svelte';
import { bindDocumentLanguage } from './lib/i18n/i18n.svelte';
import { bindDocumentTheme } from './lib/theme.svelte';

bindDocumentLanguage();
bindDocumentTheme();

const app = mount(App, { target: document.getElementById('app')! });

export default app;
