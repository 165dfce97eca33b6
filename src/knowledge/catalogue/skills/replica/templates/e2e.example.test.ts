// An end-to-end test of one main flow with Playwright: npx playwright test
import { test, expect } from '@playwright/test';

test('a new user signs up and creates the first item', async ({ page }) => {
  await page.goto('/');
  await page.getByRole('link', { name: 'Sign up' }).click();
  await page.getByLabel('Email').fill(`user${Date.now()}@example.test`);
  await page.getByLabel('Password').fill('a long test password');
  await page.getByRole('button', { name: 'Create account' }).click();
  await expect(page.getByRole('heading', { name: 'Welcome' })).toBeVisible();

  await page.getByRole('button', { name: 'New item' }).click();
  await page.getByLabel('Title').fill('First item');
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByText('First item')).toBeVisible();
});
